// Another site's page in the administrator's browser: an HTTPS page on another port of
// the same host is the same *site*, so the browser sends it the Strict session cookie.
// Its requests must change nothing, while the console on the server's own origin goes
// on working.
'use strict';

const { test } = require('node:test');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const L = require('./lib');
const { assert } = L;

// An HTTPS server on a free port of 127.0.0.1 serving one page, with the Tarrow's own
// certificate (it names 127.0.0.1).
function attackerSite(dataDir) {
  const page = '<!doctype html><title>elsewhere</title><iframe name="sink"></iframe>';
  const srv = https.createServer({
    cert: fs.readFileSync(path.join(dataDir, 'cert.pem')), key: fs.readFileSync(path.join(dataDir, 'key.pem')),
  }, (req, res) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end(page); });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({
    url: 'https://127.0.0.1:' + srv.address().port + '/', close: () => new Promise((r) => srv.close(r)),
  })));
}

// Access lines of the server's log for one route and status.
const accessLines = (server, method, p, status) =>
  server.log.split('\n').filter((l) => l.includes(` ${method} ${p} ${status} `)).length;

const s = {};
L.adminSuite((suite) => Object.assign(s, suite));

test('a page on another port of the same host cannot create a profile or a code, nor restore a backup', async () => {
  const authFile = path.join(s.server.dataDir, 'auth.json');
  const authBefore = fs.readFileSync(authFile);
  const profilesBefore = await L.apiCall(s.page, 'GET', '/profiles');
  const techsBefore = await L.apiCall(s.page, 'GET', '/techs');
  const zip = L.makeZip([['auth.json', JSON.stringify({ admin_salt: '00'.repeat(16), admin_hash: '00'.repeat(32), iterations: 1 })]]);

  const site = await attackerSite(s.server.dataDir);
  const attacker = await s.page.context().newPage();
  try {
    await attacker.goto(site.url);
    await attacker.evaluate(async ({ target, zipB64 }) => {
      const opts = { method: 'POST', mode: 'no-cors', credentials: 'include' };
      // A "simple" request: no preflight, the cookie goes along, the reply is opaque.
      await fetch(target + '/api/v1/profiles', Object.assign({
        headers: { 'Content-Type': 'text/plain' },
        body: JSON.stringify({ name: 'Planted', name_template: 'X-{SEQ}', first_boot: 'evil.exe' }),
      }, opts));
      // A plain-text form, whose body reads as JSON: {"name":"Planted="}.
      await new Promise((resolve) => {
        const sink = document.querySelector('iframe');
        sink.onload = resolve;
        const form = Object.assign(document.createElement('form'), {
          method: 'POST', action: target + '/api/v1/techs', enctype: 'text/plain', target: 'sink',
        });
        form.appendChild(Object.assign(document.createElement('input'), { name: '{"name":"Planted', value: '"}' }));
        document.body.appendChild(form);
        form.submit();
      });
      // A backup zip as a Blob: no Content-Type at all.
      const bytes = Uint8Array.from(atob(zipB64), (c) => c.charCodeAt(0));
      await fetch(target + '/api/v1/restore', Object.assign({ body: new Blob([bytes]) }, opts));
    }, { target: s.server.url, zipB64: zip.toString('base64') });
  } finally {
    await attacker.close();
    await site.close();
  }

  assert.deepEqual(await L.apiCall(s.page, 'GET', '/profiles'), profilesBefore);
  assert.deepEqual(await L.apiCall(s.page, 'GET', '/techs'), techsBefore);
  assert.ok(fs.readFileSync(authFile).equals(authBefore), 'auth.json changed');
  for (const p of ['/api/v1/profiles', '/api/v1/techs', '/api/v1/restore']) {
    assert.equal(accessLines(s.server, 'POST', p, 403), 1, p + ' not refused with 403:\n' + s.server.log);
  }
});

test('the console on the server\'s own origin still changes things', async () => {
  await L.openConsole(s.page, 'profiles');
  const status = await s.page.evaluate(async () => {
    const r = await fetch('/api/v1/profiles', {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'Own origin', name_template: 'OWN-{SEQ}' }),
    });
    return r.status;
  });
  assert.equal(status, 200);
  const names = (await L.apiCall(s.page, 'GET', '/profiles')).map((p) => p.name);
  assert.ok(names.includes('Own origin'), JSON.stringify(names));
});
