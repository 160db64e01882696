// The images and upload views: filter chips and search, upload with progress, download,
// deletion behind DELETE, and servicing through the fake DISM.
'use strict';

const { test } = require('node:test');
const L = require('./lib');
const { assert } = L;

let server, page;
L.adminSuite((s) => ({ server, page } = s));

const names = () => page.locator('#imagesBody [role=row] > [role=cell]:first-child').evaluateAll((cells) =>
  cells.map((c) => c.firstChild.textContent));
const count = () => page.locator('#imgCount').innerText();

test('category chips and search narrow the library together; the count line names both', async () => {
  await L.uploadImage(page, { name: 'Win11 Accounting', category: 'Front Office', os_name: 'Windows 11 Pro' });
  await L.uploadImage(page, { name: 'Win10 Kiosk', category: 'Lobby', description: 'locked down', created_by: 'jordan' });
  await L.uploadImage(page, { name: 'Win11 Reception', category: 'Front Office', os_name: 'Windows 11 Pro' });
  await L.uploadImage(page, { name: 'Server 2022', os_name: 'Windows Server' });
  await L.openConsole(page, 'images');

  assert.deepEqual(await page.locator('#imgChips button').allInnerTexts(), ['all', 'Front Office', 'Lobby']);
  assert.equal(await count(), '4 of 4 images');

  await page.getByRole('button', { name: 'Front Office' }).click();
  assert.deepEqual(await names(), ['Win11 Reception', 'Win11 Accounting']);
  assert.equal(await page.getByRole('button', { name: 'Front Office' }).getAttribute('aria-pressed'), 'true');
  await page.getByPlaceholder('search name, os, category, tech…').fill('  recep ');
  assert.deepEqual(await names(), ['Win11 Reception']);
  assert.equal(await count(), '1 of 4 images in "Front Office" matching "recep"');

  // Search covers description and creator too; a filter hiding everything says so.
  await page.getByRole('button', { name: 'all' }).click();
  await page.getByPlaceholder('search name, os, category, tech…').fill('JORDAN');
  assert.deepEqual(await names(), ['Win10 Kiosk']);
  await page.getByPlaceholder('search name, os, category, tech…').fill('locked');
  assert.deepEqual(await names(), ['Win10 Kiosk']);
  await page.getByRole('button', { name: 'Lobby' }).click();
  await page.getByPlaceholder('search name, os, category, tech…').fill('win11');
  assert.equal(await page.locator('#imagesBody').innerText(), 'no images match — clear the search or category filter');
  assert.equal(await count(), '0 of 4 images in "Lobby" matching "win11"');

  // The filter survives a refresh.
  await page.getByRole('button', { name: 'all' }).click();
  await page.evaluate(() => refresh());
  assert.equal(await count(), '2 of 4 images matching "win11"');
  await page.getByPlaceholder('search name, os, category, tech…').fill('');
});

test('upload: page checks, progress to 100 %, then the image is listed and downloadable', async () => {
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('4');
  await L.viewShown(page, 'upload');
  const up = page.locator('#view-upload');
  const button = up.getByRole('button', { name: 'upload ❯' });
  await up.getByLabel('image name').fill('Golden 24H2');
  await button.click();
  await page.locator('#upMsg.error').getByText('choose a .wim file and give it a name').waitFor();

  const payload = Buffer.alloc(4 * 1024 * 1024, 7);
  await up.getByLabel('wim file').setInputFiles(L.file('golden.wim', payload), { timeout: 30000 });
  await up.getByLabel('description (optional)').fill(' Office + VPN ');
  await up.getByLabel('category (optional)').fill(' Front Office ');
  await up.getByLabel('os build (optional)').fill('Windows 11 Pro 24H2');
  // Every percentage the progress line shows is recorded.
  await page.evaluate(() => {
    window.__pct = [];
    new MutationObserver(() => window.__pct.push(document.getElementById('upPct').textContent))
      .observe(document.getElementById('upPct'), { childList: true, characterData: true, subtree: true });
  });
  const posted = page.waitForRequest((r) => r.method() === 'POST' && r.url().includes('/api/v1/images?'));
  await button.click();
  const q = new URL((await posted).url()).searchParams;
  assert.deepEqual(Object.fromEntries(q), {
    name: 'Golden 24H2', description: 'Office + VPN', category: 'Front Office', os_name: 'Windows 11 Pro 24H2',
    created_by: 'web console',
  });
  await page.locator('#upMsg.success').getByText('uploaded ✔').waitFor();
  const pct = await page.evaluate(() => window.__pct);
  assert.equal(pct[pct.length - 1], '100%', pct.join(' '));
  assert.equal(await page.locator('#upProg').isVisible(), false);
  assert.equal(await button.innerText(), 'upload ❯');
  assert.equal(await up.getByLabel('image name').inputValue(), '', 'the form is cleared');
  await page.locator('#upMsg a', { hasText: 'Golden 24H2' }).waitFor();

  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('3');
  await page.locator('#imagesBody [role=row]', { hasText: 'Golden 24H2' }).waitFor();
  const row = page.locator('#imagesBody [role=row]', { hasText: 'Golden 24H2' });
  await L.textMatching(row, /^Golden 24H2\nOffice \+ VPN\nWindows 11 Pro 24H2\nFront Office\n4\.0 MiB\n\d+\/\d+\/\d{4}\nweb console\n/);
  const download = page.waitForEvent('download');
  await row.getByRole('link', { name: 'get' }).click();
  const d = await download;
  assert.match(d.suggestedFilename(), /^[0-9a-f]{12}\.wim$/);
  const fs = require('node:fs');
  assert.equal(fs.statSync(await d.path()).size, payload.length);
});

test('delete: the confirm button waits for DELETE exactly; cancel and Escape keep the image', async () => {
  await L.openConsole(page, 'images');
  const row = page.locator('#imagesBody [role=row]', { hasText: 'Server 2022' });
  const dialog = page.getByRole('alertdialog');
  await row.getByRole('button', { name: 'del' }).click();
  assert.equal(await dialog.locator('#cfTitle').innerText(), 'delete image');
  assert.equal(await dialog.locator('#cfMsg').innerText(),
    'Delete image "Server 2022" permanently? The WIM payload and catalog entry will be removed.');
  const field = dialog.getByLabel('type DELETE to confirm');
  const ok = dialog.getByRole('button', { name: 'delete image' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cfReq');
  await field.fill('delete');
  assert.equal(await ok.isDisabled(), true);
  await field.press('Enter');
  assert.equal(await dialog.isVisible(), true, 'Enter does nothing while the button is disabled');
  await field.press('Escape');
  await dialog.waitFor({ state: 'hidden' });

  await row.getByRole('button', { name: 'del' }).click();
  assert.equal(await field.inputValue(), '', 'the field starts empty');
  await dialog.getByRole('button', { name: 'cancel' }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await row.count(), 1);

  await row.getByRole('button', { name: 'del' }).click();
  await field.fill('DELETE');
  assert.equal(await ok.isEnabled(), true);
  await field.press('Enter');
  await row.waitFor({ state: 'detached' });
  const left = await L.apiCall(page, 'GET', '/images');
  assert.ok(!left.some((i) => i.name === 'Server 2022'));
});

test('servicing with the fake DISM raises the version: badge in the table, suffix in the list', async () => {
  await L.openConsole(page, 'images');
  const svc = page.locator('#svcPanel');
  const row = page.locator('#imagesBody [role=row]', { hasText: 'Win10 Kiosk' });
  assert.equal(await row.locator('.badge').count(), 0);
  await page.getByRole('button', { name: 'apply updates ❯' }).click();
  await page.locator('#svcMsg.error').getByText('choose a .zip of .msu/.cab packages').waitFor();

  await row.getByRole('button', { name: 'service' }).click();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'svcDesc');
  assert.equal(await page.locator('#svcMsg').innerText(), '', 'choosing a target clears the message');
  assert.equal(await page.locator('#svcTarget').innerText(), 'Win10 Kiosk 11 B / OS unknown / Lobby');
  await svc.getByLabel('description (optional)').fill(' 2026-07 cumulative ');
  await svc.getByLabel('package zip (.msu / .cab inside)').setInputFiles(
    L.file('updates.zip', L.makeZip([['KB5040442.msu', 'msu'], ['readme.txt', 'x']])));
  await page.getByRole('button', { name: 'apply updates ❯' }).click();
  const dialog = page.getByRole('alertdialog');
  assert.equal(await dialog.locator('#cfMsg').innerText(),
    'Apply update packages to "Win10 Kiosk"? The Tarrow will mount and modify this WIM in place.');
  assert.equal(await dialog.getByLabel(/to confirm/).isVisible(), false, 'no text to type');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cfOk');
  await page.keyboard.press('Enter');
  await page.locator('#svcMsg.success').getByText('serviced ✔ — now v2').waitFor();
  assert.equal(await svc.getByLabel('package zip (.msu / .cab inside)').inputValue(), '');
  assert.equal(await page.locator('#svcDesc').inputValue(), '');

  await row.locator('.badge').waitFor();
  assert.equal(await row.locator('.badge').textContent(), 'v2');
  assert.match(await row.locator('.badge').getAttribute('title'), /^serviced \d+\/\d+\/\d{4}, /);
  assert.match(await page.locator('#svcImage option:checked').innerText(), /^Win10 Kiosk \(v2\)$/);
  assert.match(await page.locator('#svcTarget').innerText(), /^Win10 Kiosk v2 /);
  const info = (await L.apiCall(page, 'GET', '/images')).find((i) => i.name === 'Win10 Kiosk');
  assert.equal(info.version, 2);

  // A zip without packages: the server's error, the file kept for another try.
  await svc.getByLabel('package zip (.msu / .cab inside)').setInputFiles(L.file('empty.zip', L.makeZip([['a.txt', 'x']])));
  await page.getByRole('button', { name: 'apply updates ❯' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'apply updates' }).click();
  await page.locator('#svcMsg.error').getByText('no .msu/.cab packages found in the upload').waitFor();
  assert.equal(await svc.getByLabel('package zip (.msu / .cab inside)').inputValue(), 'C:\\fakepath\\empty.zip');
});
