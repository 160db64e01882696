// The drivers, profiles and access views: driver packs, profiles kept by id, the
// fingerprint, technician codes, the admin password, and hostile names everywhere.
'use strict';

const { test } = require('node:test');
const fs = require('node:fs');
const L = require('./lib');
const { assert } = L;

let server, page;
L.adminSuite((s) => ({ server, page } = s));

test('driver packs: page check, upload with progress, fields cleared, delete after confirmation', async () => {
  await L.openConsole(page, 'drivers');
  const view = page.locator('#view-drivers');
  assert.equal(await page.locator('#driversBody').innerText(),
    'no driver packs yet — upload one below to auto-inject drivers by hardware model on deploy');
  await view.getByLabel('pack name').fill('Latitude NIC');
  await view.getByRole('button', { name: 'upload ❯' }).click();
  await page.locator('#drvMsg.error').getByText('choose a .zip and give the pack a name').waitFor();

  await view.getByLabel('models (comma-separated SMBIOS substrings, or *)').fill(' Latitude 7420, Latitude 7430 ');
  await view.getByLabel('driver zip').setInputFiles(L.file('nic.zip', L.makeZip([['nic.inf', 'x'.repeat(4096)]])));
  const posted = page.waitForRequest((r) => r.method() === 'POST' && r.url().includes('/api/v1/drivers?'));
  await view.getByRole('button', { name: 'upload ❯' }).click();
  assert.deepEqual(Object.fromEntries(new URL((await posted).url()).searchParams),
    { name: 'Latitude NIC', models: 'Latitude 7420, Latitude 7430' });
  await page.locator('#drvMsg.success').getByText('uploaded ✔').waitFor();
  for (const label of ['pack name', 'models (comma-separated SMBIOS substrings, or *)', 'driver zip']) {
    assert.equal(await view.getByLabel(label).inputValue(), '', label);
  }
  const row = page.locator('#driversBody tr', { hasText: 'Latitude NIC' });
  await row.waitFor();
  assert.match(await row.innerText(), /^Latitude NIC\tLatitude 7420, Latitude 7430\t\d+(\.\d)? (B|KiB)\t\d+\/\d+\/\d{4}\tdel$/);

  await row.getByRole('button', { name: 'del' }).click();
  const dialog = page.getByRole('alertdialog');
  assert.equal(await dialog.locator('#cfMsg').innerText(), 'Delete driver pack "Latitude NIC"? Future deploys will skip these drivers.');
  await dialog.getByRole('button', { name: 'delete' }).click();
  await row.waitFor({ state: 'detached' });
  assert.deepEqual(await L.apiCall(page, 'GET', '/drivers'), []);
});

test('profiles: save checks the name, edit keeps the id, clear / new creates another', async () => {
  await L.openConsole(page, 'profiles');
  const view = page.locator('#view-profiles');
  const save = async () => {
    const reply = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/v1/profiles'));
    await view.getByRole('button', { name: 'save profile ❯' }).click();
    assert.equal((await reply).status(), 200);
    await page.locator('#pfMsg.success').getByText('saved ✔').waitFor();
  };
  await view.getByRole('button', { name: 'save profile ❯' }).click();
  await page.locator('#pfMsg.error').getByText('give the profile a name').waitFor();

  await view.getByLabel('profile name').fill('  Accounting  ');
  await view.getByLabel('computer name template').fill('ACCT-{SEQ:03}');
  await view.getByLabel('locale (optional)').fill('en-GB');
  await view.getByLabel('time zone (optional)').fill('GMT Standard Time');
  await view.getByLabel('local admin user (optional)').fill('siteadmin');
  await view.getByLabel('local admin password').fill(' s3cret ');
  await view.getByLabel(/^first-boot script/).fill('  echo done  ');
  const saved = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/v1/profiles'));
  await view.getByRole('button', { name: 'save profile ❯' }).click();
  assert.deepEqual((await saved).postDataJSON(), {
    id: '', name: 'Accounting', name_template: 'ACCT-{SEQ:03}', organization: '', locale: 'en-GB',
    time_zone: 'GMT Standard Time', admin_user: 'siteadmin', admin_password: ' s3cret ', domain_join_blob: '',
    first_boot_cmd: '  echo done  ',
  });
  await page.locator('#pfMsg.success').getByText('saved ✔').waitFor();
  assert.equal(await view.getByLabel('profile name').inputValue(), '');
  const row = page.locator('#profilesBody tr', { hasText: 'Accounting' });
  await row.waitFor();
  assert.equal(await row.innerText(), 'Accounting\tACCT-{SEQ:03}\tfirst-boot, admin:siteadmin\t1\teditdel');
  const [created] = await L.apiCall(page, 'GET', '/profiles');

  await row.getByRole('button', { name: 'edit' }).click();
  assert.equal(await page.locator('#pfCap').textContent(), 'edit profile');
  assert.equal(await view.getByLabel('local admin password').inputValue(), ' s3cret ');
  await view.getByLabel('organization (optional)').fill('Acme Museum');
  await view.getByLabel(/^offline domain-join blob/).fill('QUJD');
  await save();
  assert.equal(await page.locator('#pfCap').textContent(), 'new profile');
  await row.getByText('domain, first-boot, admin:siteadmin').waitFor();
  let all = await L.apiCall(page, 'GET', '/profiles');
  assert.equal(all.length, 1);
  assert.equal(all[0].id, created.id);
  assert.equal(all[0].organization, 'Acme Museum');

  // Edit, then clear / new: the form forgets the id, so saving makes a second profile.
  await row.getByRole('button', { name: 'edit' }).click();
  await view.getByRole('button', { name: 'clear / new' }).click();
  assert.equal(await page.locator('#pfCap').textContent(), 'new profile');
  assert.equal(await page.locator('#pfMsg').innerText(), '');
  assert.equal(await view.getByLabel('locale (optional)').inputValue(), '');
  await view.getByLabel('profile name').fill('Zeta lab');
  await view.getByRole('button', { name: 'save profile ❯' }).click();
  await page.locator('#profilesBody tr', { hasText: 'Zeta lab' }).waitFor();
  all = await L.apiCall(page, 'GET', '/profiles');
  assert.deepEqual(all.map((p) => p.name), ['Accounting', 'Zeta lab']);

  await page.locator('#profilesBody tr', { hasText: 'Zeta lab' }).getByRole('button', { name: 'del' }).click();
  assert.equal(await page.locator('#cfMsg').innerText(),
    'Delete profile "Zeta lab"? Technicians will no longer be able to select it during deploy.');
  await page.getByRole('alertdialog').getByRole('button', { name: 'delete' }).click();
  await page.locator('#profilesBody tr', { hasText: 'Zeta lab' }).waitFor({ state: 'detached' });
});

test('fingerprint: masked, shown, hidden again, and copied whole while hidden', async () => {
  await L.openConsole(page, 'access');
  const ping = await L.apiCall(page, 'GET', '/ping');
  const line = page.locator('#fpLine');
  assert.equal(await line.innerText(), '••:••:••:••  (hidden)');
  await page.getByRole('button', { name: 'show' }).click();
  assert.equal(await line.innerText(), ping.fingerprint);
  await page.getByRole('button', { name: 'hide' }).click();
  assert.equal(await line.innerText(), '••:••:••:••  (hidden)');
  await page.locator('#fpCopy').click();
  await page.locator('#fpMsg.success').getByText('fingerprint copied').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), ping.fingerprint);
});

test('technician codes: shown once with copy, listed by prefix after a reload, revoked', async () => {
  await L.openConsole(page, 'access');
  const view = page.locator('#view-access');
  await view.getByRole('button', { name: 'issue code ❯' }).click();
  await page.locator('#techMsg.error').getByText("enter the technician's name").waitFor();
  await view.getByLabel('technician name').fill('  Jordan Reyes ');
  await view.getByRole('button', { name: 'issue code ❯' }).click();
  await page.locator('#reveal').waitFor();
  const code = await page.locator('#revealCode').innerText();
  assert.match(code, /^VSQ-[A-HJKMNP-Z2-9]{5}-[A-HJKMNP-Z2-9]{5}$/);
  assert.equal(await page.locator('#revealFor').innerText(), 'access code for Jordan Reyes — copy it now, it is shown only once:');
  assert.equal(await view.getByLabel('technician name').inputValue(), '');
  await page.locator('#revealCopy').click();
  await page.locator('#techMsg.success').getByText('code copied').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
  // The code works for a technician.
  assert.deepEqual(await L.asTechnician(server, code, '/whoami'), { role: 'technician', name: 'Jordan Reyes' });

  await page.reload();
  await page.locator('#sbLeft', { hasText: '@' }).waitFor();
  assert.equal(await page.locator('#reveal').isVisible(), false);
  const row = page.locator('#techsBody tr', { hasText: 'Jordan Reyes' });
  assert.match(await row.innerText(), new RegExp('^Jordan Reyes\\t' + code.slice(0, 9) + '-•••••\\t\\d+/\\d+/\\d{4}\\t\\d+/\\d+/\\d{4}, .*\\trevoke$'));
  assert.ok(!(await page.content()).includes(code), 'the full code is gone after a reload');

  await row.getByRole('button', { name: 'revoke' }).click();
  assert.equal(await page.locator('#cfMsg').innerText(),
    "Revoke Jordan Reyes's access code? Their boot USB stops working immediately.");
  await page.getByRole('alertdialog').getByRole('button', { name: 'revoke' }).click();
  await page.locator('#techsBody').getByText('no access codes yet — issue one below so technicians can use the boot USB').waitFor();
});

test('admin password: the server checks it, a change keeps the session', async () => {
  await L.openConsole(page, 'access');
  const view = page.locator('#view-access');
  const cur = view.getByLabel('current password'), neu = view.getByLabel('new password (min 8 chars)');
  await cur.fill('wrong one');
  await neu.fill('long enough');
  await view.getByRole('button', { name: 'change password ❯' }).click();
  await page.locator('#pwMsg.error').getByText('current password is wrong').waitFor();
  await cur.fill(L.PASSWORD);
  await neu.fill('short');
  await view.getByRole('button', { name: 'change password ❯' }).click();
  await page.locator('#pwMsg.error').getByText('new password must be at least 8 characters').waitFor();
  await neu.fill('a new passphrase');
  await view.getByRole('button', { name: 'change password ❯' }).click();
  await page.locator('#pwMsg.success').getByText('password changed ✔').waitFor();
  assert.equal(await cur.inputValue(), '');
  assert.equal(await neu.inputValue(), '');
  await L.apiCall(page, 'POST', '/auth/login', { data: { password: 'a new passphrase' } });
  await L.apiCall(page, 'POST', '/auth/password', { data: { current: 'a new passphrase', new: L.PASSWORD } });
});

test('names that are markup stay text in every view and dialog', async () => {
  const x = L.XSS;
  await L.uploadImage(page, { name: x, description: x, category: x, os_name: x, created_by: x });
  await L.apiCall(page, 'POST', '/drivers?' + new URLSearchParams({ name: x, models: x }), { data: L.makeZip([['a.inf', 'x']]) });
  await L.apiCall(page, 'POST', '/profiles', { data: { name: x, name_template: x, admin_user: x } });
  await L.apiCall(page, 'POST', '/techs', { data: { name: x } });
  await L.apiCall(page, 'POST', '/events', { data: { type: x, result: x, image_name: x, hostname: x, serial: x, profile: x } });
  await L.openConsole(page);
  assert.match(await page.locator('#recent').innerText(), /<img src=x onerror=alert\(1\)>/);
  const views = ['dashboard', 'activity', 'images', 'upload', 'drivers', 'profiles', 'storage', 'access'];
  for (const v of views) await L.goView(page, v);
  // Dialogs and boxes built from the names.
  await L.goView(page, 'images');
  await page.locator('#imagesBody [role=row]').first().getByRole('button', { name: 'del' }).click();
  assert.equal(await page.locator('#cfMsg').innerText(),
    'Delete image "' + x + '" permanently? The WIM payload and catalog entry will be removed.');
  await page.keyboard.press('Escape');
  await page.locator('#imagesBody [role=row]').first().getByRole('button', { name: 'service' }).click();
  await L.goView(page, 'access');
  await page.locator('#view-access').getByLabel('technician name').fill(x);
  await page.locator('#techBtn').click();
  await page.locator('#revealFor').getByText(x).waitFor();
  for (const body of ['#imagesBody', '#driversBody', '#profilesBody', '#techsBody', '#eventsBody', '#machinesBody', '#svcTarget', '#imgChips']) {
    assert.ok((await page.locator(body).textContent()).includes(x), body);
  }
  assert.equal(await page.locator('main img, #confirm img, #reveal img').count(), 0, 'no element was made from a name');
  assert.equal(await page.evaluate(() => document.querySelectorAll('[onerror]').length), 0);
});

test('the audit log downloads as CSV through its link', async () => {
  await L.openConsole(page, 'activity');
  const dl = page.waitForEvent('download');
  await page.getByRole('link', { name: 'export CSV ↓' }).click();
  const d = await dl;
  assert.equal(d.suggestedFilename(), 'ostrevaine-audit.csv');
  assert.match(fs.readFileSync(await d.path(), 'utf8'), /^time,type,result,technician,serial/);
});
