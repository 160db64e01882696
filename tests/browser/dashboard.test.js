// The frame and the dashboard: navigation by keys and fragments, the health checks,
// recent activity, the activity view, and lists or replies that fail.
'use strict';

const { test } = require('node:test');
const L = require('./lib');
const { assert } = L;

let browser, server;
L.serverSuite((s) => ({ browser, server } = s));

async function withPage(fn, opts) {
  const page = await L.openPage(browser, server, opts);
  try {
    await L.signIn(page);
    await fn(page);
    await L.assertClean(page);
  } finally {
    await page.context().close();
  }
}

const healthRows = (page) => page.locator('#health .hrow').allInnerTexts();
const visibleView = (page) => page.locator('main > .view:visible').getAttribute('id');

// Answers GET /api/v1/storage with the given status instead of the server's.
async function routeStorage(page, status) {
  await page.route('**/api/v1/storage', (route) =>
    route.request().method() === 'GET' ? route.fulfill({ json: status }) : route.continue());
}

const GiB = 1024 ** 3;
const storage = (free, total, extra = {}) => Object.assign({
  path: '/srv/store', source: 'default', image_count: 0, images_bytes: 0, free_bytes: free, total_bytes: total,
}, extra);

test('empty library and no events: library and activity warn, recent activity invites a capture', () =>
  withPage(async (page) => {
    await routeStorage(page, storage(50 * GiB, 100 * GiB));
    await L.openConsole(page);
    assert.deepEqual(await healthRows(page), [
      'WARN library No images are stored yet. Capture from the boot USB or import a WIM in [4] upload.',
      'OK storage 50.0 GiB free of 100.0 GiB.',
      'WARN activity No audited capture or deploy operations yet.',
    ]);
    assert.equal(await page.locator('#recent').innerText(),
      'no activity yet. Capture or deploy from the boot USB to populate this feed.');
    assert.equal(await page.locator('#stImages').innerText(), '0');
    assert.equal(await page.locator('#stFree').innerText(), '50.0 GiB free');
    assert.equal(await page.locator('#sbRight').innerText(), '0 images │ 0 B │ 50.0 GiB free');
  }));

test('storage levels: 15 % warns, 5 % is bad, a fallback store is bad, no disk size warns', () =>
  withPage(async (page) => {
    const cases = [
      [storage(15 * GiB, 100 * GiB), ['WARN storage 15.0 GiB free (15%). Watch this before the next capture wave.']],
      [storage(5 * GiB, 100 * GiB), ['BAD storage 5.0 GiB free (5%). Move the store or free space before large captures.']],
      [storage(0, 0), ['WARN storage Free space could not be read for the current image store.'], 'free space unknown'],
      [storage(60 * GiB, 100 * GiB, { source: 'fallback', fell_from: 'E:\\images' }), [
        'BAD storage Configured image store E:\\images was unavailable at startup, so the Tarrow is using a temporary ' +
        'local store — your image library is not loaded. Reconnect the drive/share and set the location again in storage below.',
        'OK storage 60.0 GiB free of 100.0 GiB.']],
    ];
    for (const [status, rows, free] of cases) {
      await page.unrouteAll();
      await routeStorage(page, status);
      await L.openConsole(page);
      const all = await healthRows(page);
      assert.deepEqual(all.filter((r) => / storage /.test(r)), rows);
      assert.ok(!all.some((r) => r.includes('All monitored checks are clear.')));
      if (free) assert.equal(await page.locator('#stFree').innerText(), free);
    }
    // The last case's fell-from path is set in bold.
    assert.equal(await page.locator('#health b', { hasText: 'E:\\images' }).count(), 1);
  }));

test('all checks ok: the clear row comes first; recent activity shows the newest six events', () =>
  withPage(async (page) => {
    await routeStorage(page, storage(80 * GiB, 100 * GiB));
    await L.uploadImage(page, { name: 'Win11 base' });
    for (let i = 1; i <= 7; i++) {
      await L.apiCall(page, 'POST', '/events', {
        data: { type: 'deploy', result: 'success', image_name: 'Win11 base', hostname: 'PC-' + i, duration_s: 125 },
      });
    }
    await L.openConsole(page);
    const rows = await healthRows(page);
    assert.equal(rows[0], 'OK tarrow All monitored checks are clear.');
    assert.ok(rows.includes('OK activity Last 7 audited operations completed successfully.'));
    const recent = await page.locator('#recent .arow').allInnerTexts();
    assert.equal(recent.length, 6);
    assert.match(recent[0], /^ok deploy Win11 base on PC-7\s/);

    // The activity view: the audit log with durations, and the inventory (no serial or
    // MAC in these reports, so no machine).
    await page.keyboard.press('2');
    await L.viewShown(page, 'activity');
    assert.equal(await page.locator('#eventsCount').innerText(), '7 most recent');
    assert.match(await page.locator('#eventsBody tr').first().innerText(), /deploy\tok\tadmin\tPC-7\tWin11 base\t—\t2m 5s/);
    assert.equal(await page.locator('#machinesBody').innerText(),
      'no machines seen yet — deploy or capture to populate the inventory');
    assert.equal(await page.getByRole('link', { name: 'export CSV ↓' }).getAttribute('href'), '/api/v1/events.csv');
  }));

test('failed operations among the last ten make the activity check bad', () =>
  withPage(async (page) => {
    await L.apiCall(page, 'POST', '/events', { data: { type: 'capture', result: 'failure', serial: 'SN1', model: 'Latitude 7420' } });
    await L.apiCall(page, 'POST', '/events', { data: { type: 'deploy', result: 'failure', image_name: 'Win11 base', serial: 'SN2' } });
    await L.openConsole(page);
    const rows = await healthRows(page);
    assert.ok(rows.some((r) => /^BAD activity \d+ of the last \d+ audited operations failed\. Latest: deploy Win11 base\.$/.test(r)), rows.join('\n'));
    assert.match(await page.locator('#recent .arow').first().innerText(), /^fail deploy Win11 base on SN2/);
    await page.goto(server.url + '/#/activity');
    assert.match(await page.locator('#machinesBody').innerText(), /SN1\tLatitude 7420\t—\tcapture \(failed\)/);
  }));

test('keys 1–8 switch views, digits typed in a field stay there, 9 and unknown fragments do nothing', () =>
  withPage(async (page) => {
    await page.goto(server.url + '/#/nowhere');
    await page.locator('#sbLeft', { hasText: '@' }).waitFor();
    assert.equal(await visibleView(page), 'view-dashboard');
    const order = ['dashboard', 'activity', 'images', 'upload', 'drivers', 'profiles', 'storage', 'access'];
    const help = { dashboard: 'index.html', activity: 'troubleshooting.html', images: 'capture.html', upload: 'capture.html',
      drivers: 'drivers.html', profiles: 'profiles.html', storage: 'storage.html', access: 'setup.html' };
    for (let k = 8; k >= 1; k--) {
      await page.keyboard.press(String(k));
      const name = order[k - 1];
      await L.viewShown(page, name);
      assert.equal(new URL(page.url()).hash, '#/' + name);
      assert.equal(await page.locator('nav a.active').innerText(), '[' + k + '] ' + name);
      assert.match(await page.locator('#help').getAttribute('href'), new RegExp('/' + help[name].replace('.', '\\.') + '$'));
    }
    // 9 names no view: the only fragment change is the one of the 4 pressed after it.
    await page.evaluate(() => { window.__hashes = []; addEventListener('hashchange', () => window.__hashes.push(location.hash)); });
    await page.keyboard.press('9');
    await page.keyboard.press('4');
    await L.viewShown(page, 'upload');
    assert.deepEqual(await page.evaluate(() => window.__hashes), ['#/upload']);

    await page.getByLabel('image name').click();
    await page.keyboard.type('Win 3');
    assert.equal(await page.getByLabel('image name').inputValue(), 'Win 3');
    assert.equal(await visibleView(page), 'view-upload');
    assert.equal(await page.evaluate(() => window.__hashes.length), 1);

    await page.evaluate(() => { location.hash = '#/bogus'; });
    await page.waitForFunction(() => !document.getElementById('view-dashboard').hidden);
  }));

test('a list that fails says unavailable, the image list shows its error, and an error without "error" shows the status text', () =>
  withPage(async (page) => {
    await L.uploadImage(page, { name: 'Win11 base' });
    await page.route('**/api/v1/images', (r) => r.fulfill({ status: 500, json: { error: 'store: catalog unreadable' } }));
    await page.route('**/api/v1/drivers', (r) => r.fulfill({ status: 503, body: 'upstream gone' }));
    await page.route('**/api/v1/events?limit=100', (r) => r.fulfill({ status: 500, json: {} }));
    await L.openConsole(page);
    const rows = await healthRows(page);
    assert.equal(rows[0], 'BAD library Image library unavailable: store: catalog unreadable.');
    assert.ok(!rows.some((r) => / activity /.test(r)), 'no activity check without events');
    assert.equal(await page.locator('#stImages').innerText(), '—');
    assert.equal(await page.locator('#recent').innerText(), 'unavailable');
    await page.keyboard.press('3');
    await L.viewShown(page, 'images');
    assert.equal(await page.locator('#imagesBody').innerText(), 'store: catalog unreadable');
    await page.keyboard.press('5');
    await L.viewShown(page, 'drivers');
    assert.equal(await page.locator('#driversBody').innerText(), 'unavailable');
    await page.keyboard.press('2');
    await L.viewShown(page, 'activity');
    assert.equal(await page.locator('#eventsBody').innerText(), 'unavailable');

    // A form whose reply carries no "error" key shows the status text.
    await page.route('**/api/v1/techs', (r) => r.request().method() === 'POST'
      ? r.fulfill({ status: 409, contentType: 'text/plain', body: 'nope' }) : r.continue());
    await page.keyboard.press('8');
    await L.viewShown(page, 'access');
    await page.getByLabel('technician name').fill('Jordan');
    await page.getByRole('button', { name: 'issue code ❯' }).click();
    await page.locator('#techMsg.error').getByText('Conflict', { exact: true }).waitFor();
  }));
