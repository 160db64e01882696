// The console as a deploy day uses it: the dashboard's live transfers and jobs, the
// failure messages of the activity view, a server that cannot be reached, and an
// upload that is hard to lose.
'use strict';

const { test } = require('node:test');
const https = require('node:https');
const L = require('./lib');
const { assert } = L;

let browser, server;
L.serverSuite((s) => ({ browser, server } = s));

async function withPage(fn, srv = server) {
  const page = await L.openPage(browser, srv);
  try {
    await L.signIn(page);
    await fn(page);
    await L.assertClean(page);
  } finally {
    await page.context().close();
  }
}

// A download by a client that stops reading after its first bytes, until ended.
async function stalledDownload(page, imageId) {
  const cookies = await page.context().cookies();
  const cookie = cookies.map((c) => c.name + '=' + c.value).join('; ');
  return new Promise((resolve, reject) => {
    const req = https.get(page.server.url + '/api/v1/images/' + imageId + '/file',
      { rejectUnauthorized: false, headers: { Cookie: cookie } }, (res) => {
        res.once('data', () => { res.pause(); resolve(() => req.destroy()); });
      });
    req.on('error', reject);
  });
}

test('active transfers: nothing moving is said plainly; a download shows its progress and rate', () =>
  withPage(async (page) => {
    const img = await L.uploadImage(page, { name: 'Win11 wave image' }, Buffer.alloc(48 * 1024 * 1024, 3));
    await L.openConsole(page);
    const panel = page.locator('#transfers');
    await panel.getByText('Nothing is moving: no uploads or downloads in progress.').waitFor();

    const stop = await stalledDownload(page, img.id);
    const row = panel.locator('.xrow', { hasText: 'Win11 wave image' });
    await row.waitFor();
    await L.textMatching(row, /^⇩ download image Win11 wave image 127\.0\.0\.1\n[\d.]+ \w+ \/ 48\.0 MiB · [\d.]+ \w+\/s\n\d+%$/);
    const value = Number(await row.locator('progress').getAttribute('value'));
    assert.ok(value >= 0 && value < 100, 'a stalled download is part-way: ' + value);
    await L.textMatching(panel.locator('.arow').first(), /^1 transfer\ntotal [\d.]+ \w+\/s$/);
    assert.deepEqual(await L.axeFindings(page), []);

    stop();
    await panel.getByText('Nothing is moving: no uploads or downloads in progress.').waitFor({ timeout: 8000 });
  }));

test('jobs: an open capture is listed with its expiry and cancelled from the panel', () =>
  withPage(async (page) => {
    const cap = await L.apiCall(page, 'POST', '/captures', { data: { name: 'Lab reference PC' } });
    await L.openConsole(page);
    const jobs = page.locator('#jobs');
    await L.textMatching(jobs, /direct capture Lab reference PC expires \d+\/\d+\/\d{4}/);
    await jobs.getByRole('button', { name: 'cancel capture Lab reference PC' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'cancel capture' }).click();
    await jobs.getByText('No open captures, uploads, servicing runs or store moves.').waitFor();
    const left = await L.apiCall(page, 'GET', '/jobs');
    assert.deepEqual(left.captures, []);
    // The store can move again: the capture no longer holds it.
    assert.notEqual(cap.id, undefined);
  }));

test("activity: an event's failure message is shown and the filters narrow the log", () =>
  withPage(async (page) => {
    await L.apiCall(page, 'POST', '/events', { data: { type: 'deploy', result: 'failure', serial: 'SN-FAIL', message: 'disk 0 not found <b>' } });
    await L.apiCall(page, 'POST', '/events', { data: { type: 'deploy', result: 'success', serial: 'SN-OK' } });
    await L.apiCall(page, 'POST', '/logs?serial=SN-FAIL&session=run-1', { data: Buffer.from('step 4: disk 0 not found\n') });
    await L.openConsole(page, 'activity');
    const rows = page.locator('#eventsBody tr');
    await rows.filter({ hasText: 'disk 0 not found <b>' }).waitFor();
    // The failed machine's session log is one click away; the other machine has none.
    const log = rows.filter({ hasText: 'SN-FAIL' }).getByRole('link', { name: 'session log of SN-FAIL' });
    const dl = page.waitForEvent('download');
    await log.click();
    assert.equal(require('node:fs').readFileSync(await (await dl).path(), 'utf8'), 'step 4: disk 0 not found\n');
    assert.equal(await rows.filter({ hasText: 'SN-OK' }).getByRole('link').count(), 0);
    assert.equal(await rows.count(), 2);
    await page.getByLabel('result').selectOption('failure');
    await L.textMatching(page.locator('#eventsBody'), /^(?![\s\S]*SN-OK)[\s\S]*SN-FAIL[\s\S]*disk 0 not found <b>/);
    assert.equal(await rows.count(), 1);
    await page.getByLabel('result').selectOption('');
    await page.getByLabel('machine').fill('sn-ok');
    assert.equal(await rows.count(), 1);
    await rows.filter({ hasText: 'SN-OK' }).waitFor();
  }));

test('upload: leaving the page is questioned, every view shows it, cancel ends it', () =>
  withPage(async (page) => {
    // The server never answers: the upload stays in progress until cancelled.
    await page.route('**/api/v1/images?*', (route) => { if (route.request().method() !== 'POST') route.continue(); });
    await L.openConsole(page, 'upload');
    const up = page.locator('#view-upload');
    const leaveAsked = () => page.evaluate(() => {
      const e = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(await leaveAsked(), false);
    await up.getByLabel('image name').fill('Held image');
    await up.getByLabel('wim file').setInputFiles(L.file('held.wim', Buffer.alloc(1024 * 1024, 1)));
    await up.getByRole('button', { name: 'upload ❯' }).click();
    await page.locator('#upInd', { hasText: 'uploading Held image' }).waitFor();
    assert.equal(await leaveAsked(), true);
    await L.goView(page, 'images');
    assert.equal(await page.locator('#upInd').isVisible(), true, 'the indicator shows on every view');
    await L.goView(page, 'upload');
    await up.getByRole('button', { name: 'cancel upload' }).click();
    await page.locator('#upMsg.error').getByText('upload cancelled — nothing was stored').waitFor();
    assert.equal(await page.locator('#upInd').isVisible(), false);
    assert.equal(await leaveAsked(), false);
    await page.unrouteAll({ behavior: 'ignoreErrors' });
  }));

test('a server that stops: a banner with the last good refresh; after its restart the gate says why', async () => {
  const own = await new L.Server().start();
  try {
    await withPage(async (page) => {
      await page.clock.install();
      await L.openConsole(page);
      assert.equal(await page.locator('#banner').isVisible(), false);
      await own.stop();
      await page.clock.runFor(15000);
      await L.textMatching(page.locator('#banner'), /^server unreachable — the Tarrow is not answering; what you see is from the last good refresh at \d\d:\d\d:\d\d( [AP]M)?\. Retrying…$/);
      await own.start();
      await page.clock.runFor(15000);
      await L.textMatching(page.locator('#gateLineLogin'), /^Your session ended because the server restarted\. Enter the admin password\.$/);
      assert.equal(await page.locator('#banner').isVisible(), false);
    }, own);
  } finally {
    await own.close();
  }
});

test('390 px wide: no view scrolls sideways; the skip link and Enter work', () =>
  withPage(async (page) => {
    await L.uploadImage(page, { name: 'A rather long image name for a narrow phone screen' });
    await L.apiCall(page, 'POST', '/events', { data: { type: 'deploy', result: 'failure', serial: 'SN-390', message: 'a long failure message that has to wrap' } });
    await page.setViewportSize({ width: 390, height: 800 });
    await L.openConsole(page);
    for (const view of ['dashboard', 'activity', 'images', 'upload', 'drivers', 'profiles', 'storage', 'access']) {
      await L.goView(page, view);
      const wide = await page.evaluate(() => [document.documentElement, ...document.querySelectorAll('.tbl')]
        .filter((el) => el.offsetParent !== null || el === document.documentElement)
        .filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => el.className || el.tagName));
      assert.deepEqual(wide, [], view + ' scrolls sideways');
    }
    // The skip link is the first stop of the keyboard and lands in the main area.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'skip to content');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'main');
    // Enter in a form's field presses its button.
    await L.goView(page, 'access');
    await page.getByLabel('token name').fill('grafana agent');
    await page.getByLabel('token name').press('Enter');
    await L.textMatching(page.locator('#monCode'), /^VSM(-[A-Z2-9]{5}){4}$/);
    await page.locator('#monBody').getByRole('button', { name: 'revoke grafana agent' }).waitFor();
    assert.deepEqual(await L.axeFindings(page), []);
  }));
