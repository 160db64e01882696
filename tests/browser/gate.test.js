// The sign-in gate: first run, login, lock-out, logout and a session that ends while
// the console is open.
'use strict';

const { test, before, after } = require('node:test');
const L = require('./lib');
const { assert } = L;

let browser;
before(async () => { browser = await L.launch(); });
after(async () => { await browser.close(); });

async function withServer(fn) {
  const server = await new L.Server().start();
  const page = await L.openPage(browser, server);
  try {
    await fn(page, server);
    await L.assertClean(page);
  } finally {
    await page.context().close();
    await server.close();
  }
}

test('first run: short and mismatched passwords are refused in the page, setup opens the console', () =>
  withServer(async (page) => {
    const setups = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/v1/auth/setup')) setups.push(r); });
    await page.goto(page.server.url + '/');
    const gate = page.locator('#gate');
    await assert.doesNotReject(gate.getByText('FIRST RUN', { exact: true }).waitFor());
    assert.equal(await page.locator('#logout').isVisible(), false);
    // The focus is in the first password field, and the page behind is out of reach.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'gPass1');
    assert.equal(await page.evaluate(() => document.getElementById('app').inert), true);
    // The administrator can compare the certificate before typing a password over it.
    const fp = await (await page.context().request.get(page.server.url + '/api/v1/ping')).json();
    await L.textMatching(page.locator('#gateFp'), new RegExp(fp.fingerprint + '$'));

    await page.getByLabel('admin password (min 8 chars)').fill('1234567');
    await page.getByLabel('confirm password').fill('1234567');
    await page.getByRole('button', { name: 'secure this server ❯' }).click();
    await gate.getByText('at least 8 characters').waitFor();

    await page.getByLabel('admin password (min 8 chars)').fill(L.PASSWORD);
    await page.getByLabel('confirm password').fill(L.PASSWORD + 'x');
    await page.getByLabel('confirm password').press('Enter');
    await gate.getByText('passwords do not match').waitFor();
    assert.equal(setups.length, 0, 'no request before the page checks pass');

    await page.getByLabel('confirm password').fill(L.PASSWORD);
    await page.getByLabel('confirm password').press('Enter');
    await gate.waitFor({ state: 'hidden' });
    await page.locator('#sbLeft').getByText('tarrow@bench-01 v1.0.0-rc2').waitFor();
    assert.equal(setups.length, 1);
    assert.equal(await page.locator('#logout').isVisible(), true);
    assert.equal(await page.locator('#serverLine').textContent(), 'bench-01 · v1.0.0-rc2');
    assert.equal(await page.locator('#stFp').textContent(), 'certificate fingerprint (SHA-256): ' + fp.fingerprint);
  }));

test('login, wrong password, lock-out message, logout', () =>
  withServer(async (page) => {
    await L.setupAdmin(page);
    await page.context().clearCookies();
    await page.goto(page.server.url + '/');
    await page.getByText('LOCKED', { exact: true }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'gPass');
    const field = page.getByLabel('password', { exact: true });
    const msg = page.locator('#gMsg');

    // Five wrong passwords lock this address out; the sixth try, even right, is refused.
    for (let i = 0; i < 5; i++) {
      await field.fill('not the password');
      await field.press('Enter');
      await msg.getByText('wrong password').waitFor();
      await page.evaluate(() => { document.getElementById('gMsg').textContent = ''; });
    }
    await field.fill(L.PASSWORD);
    await page.getByRole('button', { name: 'unlock ❯' }).click();
    await msg.getByText(/^too many failed attempts — try again in \d+ seconds$/).waitFor();
    assert.equal(await page.locator('#gate').isVisible(), true);
    // Locked out reads differently from signed out, and the time left counts down.
    await page.locator('#gateCap').getByText('LOCKED OUT', { exact: true }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'unlock ❯' }).isDisabled(), true);
    const left = Number(/in (\d+) seconds/.exec(await msg.innerText())[1]);
    await L.textMatching(msg, new RegExp('in ' + (left - 1) + ' seconds$'), 3000);
  }));

test('login opens the console and clears the field; logout shows the login gate', () =>
  withServer(async (page) => {
    await L.setupAdmin(page);
    await page.context().clearCookies();
    await page.goto(page.server.url + '/#/images');
    await page.getByLabel('password', { exact: true }).fill(L.PASSWORD);
    await page.getByRole('button', { name: 'unlock ❯' }).click();
    await page.locator('#gate').waitFor({ state: 'hidden' });
    await page.locator('#sbLeft', { hasText: '@' }).waitFor();
    assert.equal(await page.locator('#gPass').inputValue(), '');
    assert.equal(await page.locator('#view-images').isVisible(), true);

    await page.getByRole('button', { name: 'logout' }).click();
    await page.getByText('LOCKED', { exact: true }).waitFor();
    assert.equal(await page.locator('#gateLineLogin').innerText(), 'You signed out. Enter the admin password to sign in again.');
    assert.equal(await page.locator('#logout').isVisible(), false);
    // The server has dropped the session: a reload still shows the gate.
    await page.reload();
    await page.getByText('LOCKED', { exact: true }).waitFor();
  }));

test('a session that ends shows the login gate at the next refresh, and the timer then rests', () =>
  withServer(async (page, server) => {
    await page.clock.install();
    await L.setupAdmin(page);
    await L.openConsole(page);
    await server.restart(); // sessions live in memory only
    let requests = 0;
    page.on('request', () => { requests++; });
    await page.clock.runFor(15000);
    await page.getByText('LOCKED', { exact: true }).waitFor();
    assert.equal(await page.locator('#logout').isVisible(), false);
    const seen = requests;
    await page.clock.runFor(45000);
    assert.equal(requests, seen, 'no refresh while the gate is shown');
  }));

test('an unreachable server: the server line says so and the page keeps what it showed', () =>
  withServer(async (page, server) => {
    await page.clock.install();
    await L.setupAdmin(page);
    await L.uploadImage(page, { name: 'kept' });
    await L.openConsole(page);
    await server.stop();
    await page.clock.runFor(15000);
    await page.locator('#serverLine').getByText('server unreachable').waitFor();
    assert.equal(await page.locator('#stImages').textContent(), '1');
    // The timer keeps trying; a restarted server asks for the password again.
    await server.start();
    await page.clock.runFor(15000);
    await page.getByText('LOCKED', { exact: true }).waitFor();
  }));
