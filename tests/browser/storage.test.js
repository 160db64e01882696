// The storage view: where the store lives, moving it with and without migration, and
// backup download and restore.
'use strict';

const { test } = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const L = require('./lib');
const { assert } = L;

let server, page;
L.adminSuite((s) => ({ server, page } = s));

const storeRows = () => page.locator('#storeBody tr').evaluateAll((trs) =>
  trs.map((tr) => [...tr.cells].map((c) => c.textContent).join('\t')));

test('store location: page check, move without migration, then with migration', async () => {
  await L.uploadImage(page, { name: 'Win11 base' }, Buffer.alloc(3000, 1));
  await L.openConsole(page, 'storage');
  const view = page.locator('#view-storage');
  const rows = await storeRows();
  assert.equal(rows[0], 'location\t' + path.join(server.dataDir, 'store'));
  assert.equal(rows[1], 'set by\tdefault');
  assert.equal(rows[2], 'images\t1 (2.9 KiB)');
  assert.match(rows[3], /^disk\t\d+\.\d \w+ free of \d+\.\d \w+$/);
  assert.equal(await view.getByLabel('migrate existing images to the new location').isChecked(), false,
    "migrating is the administrator's choice");

  await view.getByRole('button', { name: 'apply ❯' }).click();
  await page.locator('#stMsg.error').getByText('enter a path').waitFor();

  // Adopt an empty directory: the library there is empty.
  const empty = path.join(server.dir, 'empty-store');
  await view.getByLabel('migrate existing images to the new location').uncheck();
  await view.getByLabel('new path').fill('  ' + empty + '  ');
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/v1/storage'));
  await view.getByRole('button', { name: 'apply ❯' }).click();
  const dialog = page.getByRole('alertdialog');
  await L.textMatching(dialog.locator('#cfMsg'), new RegExp('^' + path.join(server.dataDir, 'store') + ' → ' + empty + ' \\([\\d.]+ \\w+ free of '));
  await dialog.getByRole('button', { name: 'switch' }).click();
  assert.deepEqual((await sent).postDataJSON(), { path: empty, migrate: false });
  await page.locator('#stMsg.success').getByText('image store moved ✔').waitFor();
  assert.equal(await view.getByLabel('new path').inputValue(), '');
  await page.locator('#storeBody').getByText(empty).waitFor();
  assert.deepEqual((await storeRows()).slice(1, 3), ['set by\tsaved setting', 'images\t0 (0 B)']);

  // Move on with migration: the messages while it runs, then the library travels along.
  const moved = path.join(server.dir, 'moved-store');
  await L.uploadImage(page, { name: 'in empty store' });
  await view.getByLabel('migrate existing images to the new location').check();
  await view.getByLabel('new path').fill(moved);
  let release;
  await page.route('**/api/v1/storage', async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    await new Promise((r) => { release = r; });
    return route.continue();
  });
  await view.getByRole('button', { name: 'apply ❯' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'migrate' }).click();
  await page.locator('#stMsg').getByText('applying — migration can take a while for large libraries…').waitFor();
  assert.equal(await page.locator('#stBtn').innerText(), 'migrating...');
  assert.equal(await page.locator('#stBtn').isDisabled(), true);
  while (!release) await L.sleep(10);
  release();
  await page.locator('#stMsg.success').getByText('image store moved ✔').waitFor();
  await page.unrouteAll();
  await page.locator('#storeBody').getByText(moved).waitFor();
  assert.equal((await storeRows())[2], 'images\t1 (11 B)');
  assert.ok(fs.existsSync(path.join(moved, 'catalog.json')));

  // A refused move shows the server's message and changes nothing.
  await view.getByLabel('new path').fill(moved);
  await view.getByRole('button', { name: 'apply ❯' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'migrate' }).click();
  await page.locator('#stMsg.error').getByText('image store is already at ' + moved).waitFor();
  assert.equal(await view.getByLabel('new path').inputValue(), moved);
});

test('backup downloads as a zip; restore asks for RESTORE, shows the reply and does not refresh', async () => {
  await L.openConsole(page, 'storage');
  const view = page.locator('#view-storage');
  const dl = page.waitForEvent('download');
  await view.getByRole('link', { name: 'download backup ↓' }).click();
  const d = await dl;
  assert.match(d.suggestedFilename(), /^ostrevaine-backup-\d{4}-\d\d-\d\d\.zip$/);
  const zip = fs.readFileSync(await d.path());
  const names = L.zipNames(zip);
  assert.ok(names.includes('data/auth.json') && names.includes('store/catalog.json'), names.join(' '));
  assert.equal(names[names.length - 1], 'MANIFEST.txt');

  await view.getByRole('button', { name: 'restore ❯' }).click();
  await page.locator('#rsMsg.error').getByText('choose a backup .zip').waitFor();
  await view.getByLabel('restore from a backup zip').setInputFiles(L.file('backup.zip', zip));
  await view.getByRole('button', { name: 'restore ❯' }).click();
  const dialog = page.getByRole('alertdialog');
  assert.equal(await dialog.locator('#cfTitle').innerText(), 'restore backup');
  const ok = dialog.getByRole('button', { name: 'restore' });
  await dialog.getByLabel('type RESTORE to confirm').fill('restore');
  assert.equal(await ok.isDisabled(), true);
  await dialog.getByLabel('type RESTORE to confirm').fill('RESTORE');
  let lists = 0;
  page.on('request', (r) => { if (r.url().includes('/api/v1/ping')) lists++; });
  await ok.click();
  await page.locator('#rsMsg.success').getByText(
    'restored — restart the Tarrow (service: restart it; console: relaunch) for the changes to take effect').waitFor();
  assert.equal(await view.getByLabel('restore from a backup zip').inputValue(), '');
  assert.equal(lists, 0, 'no refresh after a restore');

  // Not a backup: the server's error, the file kept.
  await view.getByLabel('restore from a backup zip').setInputFiles(L.file('other.zip', L.makeZip([['MANIFEST.txt', 'x']])));
  await view.getByRole('button', { name: 'restore ❯' }).click();
  await dialog.getByLabel('type RESTORE to confirm').fill('RESTORE');
  await dialog.getByLabel('type RESTORE to confirm').press('Enter');
  await page.locator('#rsMsg.error').getByText('no recognizable Tarrow files in the backup').waitFor();
  assert.notEqual(await view.getByLabel('restore from a backup zip').inputValue(), '');
});

test('a restore reply without a message says "restored"; a dropped connection says "restore failed"', async () => {
  await L.openConsole(page, 'storage');
  const view = page.locator('#view-storage');
  const input = view.getByLabel('restore from a backup zip');
  const restore = async () => {
    await input.setInputFiles(L.file('b.zip', L.makeZip([['data/config.json', '{}']])));
    await view.getByRole('button', { name: 'restore ❯' }).click();
    await page.getByRole('alertdialog').getByLabel('type RESTORE to confirm').fill('RESTORE');
    await page.getByRole('alertdialog').getByRole('button', { name: 'restore' }).click();
  };
  await page.route('**/api/v1/restore', (r) => r.fulfill({ json: { restored: 1 } }));
  await restore();
  await page.locator('#rsMsg.success').getByText('restored', { exact: true }).waitFor();
  await page.unrouteAll();
  await page.route('**/api/v1/restore', (r) => r.abort('connectionreset'));
  await restore();
  await page.locator('#rsMsg.error').getByText('restore failed').waitFor();
  await page.unrouteAll();
});
