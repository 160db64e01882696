// The library's integrity and WIM details: edition, architecture and build of each
// image (and how many a WIM holds), the verify action with its badge, a corrupt image
// found after a byte rotted on disk, and the scrub line of the storage view.
'use strict';

const { test } = require('node:test');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const L = require('./lib');
const { assert } = L;

let server, page;
L.adminSuite((s) => ({ server, page } = s));

// A real WIM made with wimtools: `images` of [name, properties], image 1 bootable.
function makeWim(file, images) {
  const src = file + '.src';
  fs.mkdirSync(path.join(src, 'Windows'), { recursive: true });
  fs.writeFileSync(path.join(src, 'Windows', 'hello.txt'), 'hello\n');
  images.forEach(([name, props], i) => {
    execFileSync(i === 0 ? 'wimcapture' : 'wimappend', [src, file, name]);
    const args = [file, String(i + 1)];
    for (const [k, v] of Object.entries(props)) args.push('--image-property', k + '=' + v);
    if (args.length > 2) execFileSync('wiminfo', args);
  });
  fs.rmSync(src, { recursive: true });
  return fs.readFileSync(file);
}

const row = (name) => page.locator('#imagesBody [role=row]', { hasText: name });

test('the library shows what Windows each image holds and verifies it on demand', async () => {
  const wim = makeWim(path.join(server.dir, 'w11.wim'), [
    ['Windows 11 Pro', { 'WINDOWS/ARCH': '9', 'WINDOWS/EDITIONID': 'Professional', 'WINDOWS/VERSION/MAJOR': '10',
      'WINDOWS/VERSION/MINOR': '0', 'WINDOWS/VERSION/BUILD': '22631', 'WINDOWS/VERSION/SPBUILD': '2861' }],
    ['Windows 11 Education', { 'WINDOWS/ARCH': '9', 'WINDOWS/EDITIONID': 'Education' }],
  ]);
  const r = await L.uploadImage(page, { name: 'Win11 multi' }, wim);
  const id = r.id;
  await L.uploadImage(page, { name: 'Raw payload' });
  await L.openConsole(page, 'images');

  assert.equal(await row('Win11 multi').locator('.wim').innerText(),
    'Professional · x64 · build 10.0.22631.2861 · 2 images inside');
  assert.equal(await row('Raw payload').locator('.wim').count(), 0, 'not a WIM: no details');
  assert.equal(await row('Win11 multi').locator('.badge').count(), 0, 'no badge before the first verification');

  const posted = page.waitForRequest((q) => q.method() === 'POST' && q.url().endsWith('/api/v1/images/' + id + '/verify'));
  await row('Win11 multi').getByRole('button', { name: 'verify' }).click();
  await posted;
  await page.locator('#imgMsg.success').getByText('"Win11 multi" verified ✔ — its file matches its SHA-256').waitFor();
  await row('Win11 multi').locator('.badge.ok', { hasText: 'verified' }).waitFor();
  assert.match(await row('Win11 multi').locator('.badge.ok').getAttribute('title'), /^verified \S/);

  // A byte rots on disk: the next verification says so, in red.
  const file = path.join(server.dataDir, 'store', 'images', id + '.wim');
  const bytes = fs.readFileSync(file);
  bytes[bytes.length >> 1] ^= 0xff;
  fs.writeFileSync(file, bytes);
  await row('Win11 multi').getByRole('button', { name: 'verify' }).click();
  await page.locator('#imgMsg.error').getByText(/is corrupt: .*Restore it from a backup or upload it again/).waitFor();
  await row('Win11 multi').locator('.badge.bad', { hasText: 'corrupt' }).waitFor();
  assert.deepEqual(await L.axeFindings(page), []);
});

test('the storage view shows the scrub: what was checked, what is corrupt, what is due', async () => {
  await L.openConsole(page, 'storage');
  const scrub = page.locator('#storeBody tr', { hasText: 'scrub' });
  const text = await scrub.evaluate((tr) => [...tr.cells].map((c) => c.textContent).join('\t'));
  assert.match(text, /^scrub\tlast check .+ · 1 checked · 1 corrupt · next due .+$/);
  assert.equal(await scrub.locator('td.bad').count(), 1, 'a corrupt finding stands out');
  assert.deepEqual(await L.axeFindings(page), []);
});
