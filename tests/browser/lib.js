// Shared pieces of the console's browser tests: the real server binary on a free port
// with its own data directory, headless Chromium through playwright-core, an admin
// session, seeding through the API, zip files, and checks that hold on every page.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { chromium, request } = require('playwright-core');

const SERVER_BIN = process.env.TARROW_SERVER_BIN || path.resolve(__dirname, '../../build/ostrevaine-server');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const FAKES = path.join(__dirname, 'fakes');
const PASSWORD = 'correct horse';
const XSS = '<img src=x onerror=alert(1)>';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.on('connect', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A running ostrevaine-server in a scratch directory, with the fake Windows tools first
// on its search path.
class Server {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarrow-browser-'));
    this.dataDir = path.join(this.dir, 'data');
    this.log = '';
  }

  get url() { return 'https://127.0.0.1:' + this.port; }

  async start() {
    if (!this.port) this.port = await freePort();
    // The capture drop is made as on Windows, by the fake net.exe and icacls.exe.
    const env = Object.assign({}, process.env, { PATH: FAKES + ':' + process.env.PATH, TEST_CAPTURE_DROP_TOOLS: 'net.exe' });
    delete env.NOTIFY_SOCKET;
    this.proc = spawn(SERVER_BIN, ['-data', this.dataDir, '-addr', '127.0.0.1:' + this.port, '-no-discovery',
      '-name', 'bench-01'], { cwd: this.dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.log += d; });
    this.proc.stderr.on('data', (d) => { this.log += d; });
    const exited = new Promise((resolve) => this.proc.once('exit', resolve));
    for (let i = 0; i < 500; i++) {
      if (this.proc.exitCode !== null) throw new Error('server ended before listening:\n' + this.log);
      if (await accepts(this.port)) return this;
      await Promise.race([sleep(20), exited]);
    }
    throw new Error('server not listening on ' + this.port + ':\n' + this.log);
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    const exited = new Promise((resolve) => this.proc.once('exit', resolve));
    this.proc.kill('SIGTERM');
    await Promise.race([exited, sleep(3000)]);
    if (this.proc.exitCode === null) { this.proc.kill('SIGKILL'); await exited; }
  }

  // A restart ends every admin session: sessions live only in the server's memory.
  async restart() { await this.stop(); await this.start(); }

  async close() { await this.stop(); fs.rmSync(this.dir, { recursive: true, force: true }); }
}

async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A page of its own browser context. Everything that must never happen on any page is
// recorded: script errors, CSP violations, alert dialogs (the sign of injected markup).
async function openPage(browser, server, opts = {}) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true, locale: 'en-US', timezoneId: 'UTC', acceptDownloads: true,
    viewport: opts.viewport || { width: 1280, height: 900 },
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });
  page.on('console', (m) => { if (m.type() === 'error' && !/^Failed to load resource/.test(m.text())) problems.push('console: ' + m.text()); });
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  page.problems = problems;
  page.server = server;
  return page;
}

// Fails when the page reported a script error, a CSP violation or an alert.
async function assertClean(page) {
  const csp = await page.evaluate(() => window.__csp || []);
  assert.deepEqual(csp, [], 'CSP violations');
  assert.deepEqual(page.problems, [], 'page problems');
}

// The admin password is set through the API; the context then holds the session cookie.
async function setupAdmin(page) {
  const r = await page.context().request.post(page.server.url + '/api/v1/auth/setup', { data: { password: PASSWORD } });
  assert.equal(r.status(), 200, await r.text());
}

// Signs in on a server whose password may already be set.
async function signIn(page) {
  const url = page.server.url + '/api/v1/auth/';
  const r = await page.context().request.post(url + 'setup', { data: { password: PASSWORD } });
  if (r.status() === 409) {
    const l = await page.context().request.post(url + 'login', { data: { password: PASSWORD } });
    assert.equal(l.status(), 200, await l.text());
  } else {
    assert.equal(r.status(), 200, await r.text());
  }
}

async function apiCall(page, method, p, opts = {}) {
  const r = await page.context().request.fetch(page.server.url + '/api/v1' + p, Object.assign({ method }, opts));
  const text = await r.text();
  if (r.status() >= 300) throw new Error(method + ' ' + p + ': ' + r.status() + ' ' + text);
  return text ? JSON.parse(text) : null;
}

// GET of an API path with a technician's access code and no cookie.
async function asTechnician(server, code, p) {
  const ctx = await request.newContext({ ignoreHTTPSErrors: true });
  try {
    const r = await ctx.get(server.url + '/api/v1' + p, { headers: { Authorization: 'Bearer ' + code } });
    return await r.json();
  } finally {
    await ctx.dispose();
  }
}

function uploadImage(page, params, body = Buffer.from('WIM-PAYLOAD')) {
  return apiCall(page, 'POST', '/images?' + new URLSearchParams(params), { data: body });
}

// Opens the console signed in and waits for the first refresh to draw.
async function openConsole(page, view = 'dashboard') {
  await page.goto('about:blank'); // a new document, also when only the fragment differs
  await page.goto(page.server.url + '/#/' + view);
  await page.locator('#sbLeft', { hasText: '@' }).waitFor();
}

// Waits until the locator's text matches: a row just drawn off screen, or in the frame
// before it is first painted, has no rendered text yet.
async function textMatching(locator, re, timeout = 5000) {
  const end = Date.now() + timeout;
  let text;
  do {
    text = await locator.innerText();
    if (re.test(text)) return text;
    await sleep(50);
  } while (Date.now() < end);
  assert.match(text, re);
}

// Waits until the named view is the one shown.
function viewShown(page, name) {
  return page.waitForFunction((n) => !document.getElementById('view-' + n).hidden, name, { timeout: 5000 });
}

// Opens a view through the location fragment, as a navigation link does.
async function goView(page, name) {
  await page.evaluate((n) => { location.hash = '#/' + n; }, name);
  await viewShown(page, name);
}

// Runs axe-core on the page as it is and returns its serious and critical findings.
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
async function axeFindings(page) {
  await page.evaluate(AXE);
  const res = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return res.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '));
}

// ---- zip files (stored or deflated entries), enough for packages and backups ----

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function makeZip(entries) {
  const locals = [], centrals = [];
  let offset = 0;
  for (const [name, content] of entries) {
    const data = Buffer.from(content), packed = zlib.deflateRawSync(data), nameBuf = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(8, 8);
    local.writeUInt32LE(crc, 14); local.writeUInt32LE(packed.length, 18); local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6);
    central.writeUInt16LE(8, 10); central.writeUInt32LE(crc, 16); central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(data.length, 24); central.writeUInt16LE(nameBuf.length, 28); central.writeUInt32LE(offset, 42);
    locals.push(local, nameBuf, packed);
    centrals.push(central, nameBuf);
    offset += local.length + nameBuf.length + packed.length;
  }
  const cd = Buffer.concat(centrals), end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(entries.length, 8); end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

// Names of the entries of a zip, from its central directory.
function zipNames(buf) {
  const names = [];
  const endAt = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  let at = buf.readUInt32LE(endAt + 16);
  for (let i = 0; i < buf.readUInt16LE(endAt + 10); i++) {
    const n = buf.readUInt16LE(at + 28), x = buf.readUInt16LE(at + 30), c = buf.readUInt16LE(at + 32);
    names.push(buf.subarray(at + 46, at + 46 + n).toString());
    at += 46 + n + x + c;
  }
  return names;
}

// A file for a file chooser: { name, mimeType, buffer }.
const file = (name, buffer) => ({ name, mimeType: 'application/octet-stream', buffer: Buffer.from(buffer) });

// A browser and a server shared by a file's tests: started before the first and handed
// to `set` (which may add to them), closed after the last, once `beforeClose` has run.
function serverSuite(set, beforeClose) {
  const { before, after } = require('node:test');
  const suite = {};
  before(async () => {
    suite.browser = await launch();
    suite.server = await new Server().start();
    await set(suite);
  });
  after(async () => {
    try {
      if (beforeClose) await beforeClose(suite);
    } finally {
      await suite.browser?.close();
      await suite.server?.close();
    }
  });
}

// serverSuite with one page on which the administrator is set up and signed in; the
// page is checked for errors after the last test.
function adminSuite(set) {
  serverSuite(async (s) => {
    s.page = await openPage(s.browser, s.server);
    await setupAdmin(s.page);
    set(s);
  }, (s) => s.page && assertClean(s.page));
}

module.exports = {
  assert, serverSuite, adminSuite, Server, launch, openPage, assertClean, setupAdmin, signIn, apiCall, asTechnician, uploadImage, openConsole, viewShown, goView, textMatching, axeFindings,
  makeZip, zipNames, file, sleep, PASSWORD, XSS,
};
