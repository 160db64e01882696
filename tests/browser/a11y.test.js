// What holds on every view: the security headers and a clean content security policy,
// axe-core's serious and critical findings (none), and the narrow-screen layouts.
// SHOTS=<dir> also saves a screenshot of every view at every width.
'use strict';

const { test } = require('node:test');
const L = require('./lib');
const { assert } = L;

const VIEWS = ['dashboard', 'activity', 'images', 'upload', 'drivers', 'profiles', 'storage', 'access'];

let browser, server;
L.serverSuite((s) => ({ browser, server } = s));

async function seed(page) {
  await L.uploadImage(page, { name: 'Win11 Accounting', category: 'Front Office', os_name: 'Windows 11 Pro', description: 'Office' });
  await L.apiCall(page, 'POST', '/drivers?name=NIC&models=Latitude', { data: L.makeZip([['a.inf', 'x']]) });
  await L.apiCall(page, 'POST', '/profiles', { data: { name: 'Accounting', name_template: 'ACCT-{SEQ}' } });
  await L.apiCall(page, 'POST', '/techs', { data: { name: 'Jordan' } });
  await L.apiCall(page, 'POST', '/events', { data: { type: 'deploy', result: 'success', serial: 'SN1', hostname: 'PC-1' } });
}

test('the page carries its security headers and runs under its policy', async () => {
  const page = await L.openPage(browser, server);
  try {
    const res = await page.goto(server.url + '/');
    const h = res.headers();
    const csp = h['content-security-policy'];
    assert.match(csp, /default-src 'none'/);
    assert.match(csp, /script-src 'sha256-[A-Za-z0-9+/]{43}='(;|$)/);
    assert.match(csp, /style-src 'sha256-[A-Za-z0-9+/]{43}='(;|$)/);
    assert.match(csp, /frame-ancestors 'none'/);
    assert.doesNotMatch(csp, /unsafe|https?:|\*/);
    assert.equal(h['x-content-type-options'], 'nosniff');
    assert.equal(h['referrer-policy'], 'no-referrer');
    assert.equal(h['content-type'], 'text/html; charset=utf-8');
    await page.getByText('FIRST RUN', { exact: true }).waitFor();
    // An injected inline script is refused and reported.
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true';
      document.body.appendChild(s);
    });
    await page.waitForFunction(() => window.__csp.length > 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    await page.evaluate(() => { window.__csp = []; });
    page.problems.length = 0; // the refusal's console line
    await L.assertClean(page);
  } finally {
    await page.context().close();
  }
});

test('axe finds nothing serious on the gate, every view and the dialog', async () => {
  const page = await L.openPage(browser, server);
  try {
    const findings = {};
    await page.goto(server.url + '/');
    await page.getByText('FIRST RUN', { exact: true }).waitFor();
    findings.setup = await L.axeFindings(page);
    await L.signIn(page);
    await seed(page);
    await L.openConsole(page);
    for (const v of VIEWS) {
      await L.goView(page, v);
      findings[v] = await L.axeFindings(page);
    }
    await L.goView(page, 'images');
    await page.locator('#imagesBody').getByRole('button', { name: 'del' }).first().click();
    await page.getByRole('alertdialog').waitFor();
    findings.dialog = await L.axeFindings(page);
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'logout' }).click();
    await page.getByText('LOCKED', { exact: true }).waitFor();
    findings.login = await L.axeFindings(page);
    for (const [where, list] of Object.entries(findings)) assert.deepEqual(list, [], where);
    await L.assertClean(page);
  } finally {
    await page.context().close();
  }
});

test('the confirmation dialog keeps the focus inside and gives it back', async () => {
  const page = await L.openPage(browser, server);
  try {
    await L.signIn(page);
    await L.uploadImage(page, { name: 'dialog target' });
    await L.openConsole(page, 'images');
    const del = page.locator('#imagesBody').getByRole('button', { name: 'del' }).first();
    await del.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('alertdialog').waitFor();
    const inside = () => page.evaluate(() => document.getElementById('confirm').contains(document.activeElement));
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
      assert.equal(await inside(), true);
    }
    await page.keyboard.press('3'); // a key of the views does nothing while the dialog is open
    await page.keyboard.press('Escape');
    await page.getByRole('alertdialog').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'del');
  } finally {
    await page.context().close();
  }
});

test('narrow screens: the navigation becomes a strip, statistics go two and then one to a row', async () => {
  const page = await L.openPage(browser, server);
  try {
    await L.signIn(page);
    const layout = () => page.evaluate(() => {
      const nav = document.getElementById('nav').getBoundingClientRect();
      const tops = [...document.querySelectorAll('.stats > .panel')].map((p) => Math.round(p.getBoundingClientRect().top));
      return {
        navBeside: nav.height > nav.width,
        captions: getComputedStyle(document.querySelector('nav .sec')).display !== 'none',
        statRows: new Set(tops).size,
        overflow: document.documentElement.scrollWidth > innerWidth,
      };
    });
    const expected = {
      1280: { navBeside: true, captions: true, statRows: 1, overflow: false },
      860: { navBeside: true, captions: true, statRows: 1, overflow: false },
      859: { navBeside: false, captions: false, statRows: 2, overflow: false },
      560: { navBeside: false, captions: false, statRows: 2, overflow: false },
      559: { navBeside: false, captions: false, statRows: 3, overflow: false },
      380: { navBeside: false, captions: false, statRows: 3, overflow: false },
    };
    for (const [width, want] of Object.entries(expected)) {
      await page.setViewportSize({ width: Number(width), height: 900 });
      await L.openConsole(page);
      assert.deepEqual(await layout(), want, 'width ' + width);
      if (process.env.SHOTS) {
        for (const v of VIEWS) {
          await L.goView(page, v);
          await page.screenshot({ path: `${process.env.SHOTS}/${v}-${width}.png`, fullPage: true });
        }
      }
    }
    await L.assertClean(page);
  } finally {
    await page.context().close();
  }
});
