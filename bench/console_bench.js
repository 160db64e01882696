// The console with a large library: page size, time from navigation to the drawn
// dashboard, and the cost of one refresh (requests, bytes, main-thread time).
// Run: bench/console_bench.sh [images] [packs] [profiles] [events] [rounds]
'use strict';

const L = require('../tests/browser/lib');

const [IMAGES, PACKS, PROFILES, EVENTS, ROUNDS] = process.argv.slice(2).map(Number);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => x.toFixed(1) + ' ms';

async function seed(page) {
  const cats = ['Front Office', 'Lab', 'Kiosk', 'Finance', 'Classroom'];
  const jobs = [];
  for (let i = 0; i < IMAGES; i++) {
    jobs.push(() => L.uploadImage(page, { name: 'Image ' + i + ' Win11 24H2', description: 'golden image number ' + i,
      category: cats[i % cats.length], os_name: 'Windows 11 Pro', created_by: 'tech' + (i % 7) }, Buffer.alloc(64)));
  }
  for (let i = 0; i < PACKS; i++) {
    jobs.push(() => L.apiCall(page, 'POST', '/drivers?' + new URLSearchParams({ name: 'Pack ' + i, models: 'Latitude ' + i + ', OptiPlex ' + i }),
      { data: Buffer.alloc(64) }));
  }
  for (let i = 0; i < PROFILES; i++) {
    jobs.push(() => L.apiCall(page, 'POST', '/profiles', { data: { name: 'Profile ' + i, name_template: 'PC-{SEQ:03}', admin_user: 'siteadmin' } }));
  }
  for (let i = 0; i < EVENTS; i++) {
    jobs.push(() => L.apiCall(page, 'POST', '/events', { data: { type: i % 3 ? 'deploy' : 'capture', result: 'success',
      serial: 'SN' + (i % 40), hostname: 'PC-' + i, image_name: 'Image ' + i, duration_s: 300 + i } }));
  }
  // A few requests in flight at a time.
  let next = 0;
  await Promise.all(Array.from({ length: 4 }, async () => { while (next < jobs.length) await jobs[next++](); }));
}

(async () => {
  const server = await new L.Server().start();
  const browser = await L.launch();
  try {
    const page = await L.openPage(browser, server);
    await L.signIn(page);
    const t0 = Date.now();
    await seed(page);
    console.log(`seeded ${IMAGES} images, ${PACKS} driver packs, ${PROFILES} profiles, ${EVENTS} events in ${Date.now() - t0} ms`);

    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Performance.enable');
    const sizes = new Map();
    cdp.on('Network.responseReceived', (e) => sizes.set(e.requestId, { url: e.response.url }));
    cdp.on('Network.loadingFinished', (e) => { if (sizes.has(e.requestId)) sizes.get(e.requestId).bytes = e.encodedDataLength; });
    // The moment the first refresh has drawn: the status bar names the server.
    await page.addInitScript(() => {
      new MutationObserver((_, obs) => {
        const el = document.getElementById('sbLeft');
        if (el && el.textContent.includes('@')) { window.__drawnAt = performance.now(); obs.disconnect(); }
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });

    const loads = [];
    let page0;
    for (let r = 0; r < ROUNDS; r++) {
      sizes.clear();
      await page.goto('about:blank');
      await page.goto(server.url + '/#/dashboard');
      await page.waitForFunction(() => window.__drawnAt !== undefined);
      loads.push(await page.evaluate(() => window.__drawnAt));
      if (!page0) page0 = [...sizes.values()].find((s) => new URL(s.url).pathname === '/');
    }
    const html = await (await page.context().request.get(server.url + '/')).body();
    const gz = require('node:zlib').gzipSync(html).length;
    console.log(`page: ${html.length} bytes raw, ${page0.bytes} bytes as sent (no compression; gzip would make ${gz})`);
    console.log(`navigation to dashboard drawn: median ${ms(median(loads))} (min ${ms(Math.min(...loads))}, ${ROUNDS} loads)`);

    const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    // One refresh, measured in main-thread task time; `change` runs before it.
    async function measure(label, change) {
      const task = [], bytes = [], counts = [];
      for (let r = 0; r < ROUNDS; r++) {
        if (change) await change(r);
        sizes.clear();
        const before = await metric();
        await page.evaluate(() => refresh());
        const after = await metric();
        task.push((after.TaskDuration - before.TaskDuration) * 1000);
        await L.sleep(100); // the last loadingFinished events
        const api = [...sizes.values()].filter((s) => s.url.includes('/api/v1/'));
        counts.push(api.length);
        bytes.push(api.reduce((a, s) => a + (s.bytes || 0), 0));
      }
      console.log(`${label}: ${median(counts)} requests, ${median(bytes)} bytes received, ` +
        `main thread ${ms(median(task))} (median of ${ROUNDS}, max ${ms(Math.max(...task))})`);
    }
    await measure('refresh, nothing changed, dashboard open');
    await L.goView(page, 'images');
    await measure('refresh after one more image, images view open',
      (r) => L.uploadImage(page, { name: 'extra ' + r, category: 'Lab' }, Buffer.alloc(64)));
    const full = [];
    for (let r = 0; r < ROUNDS; r++) {
      full.push(await page.evaluate(() => {
        const t = performance.now();
        for (const [draw] of PARTS) draw();
        return performance.now() - t;
      }));
    }
    console.log(`every part drawn (the first draw): median ${ms(median(full))}, max ${ms(Math.max(...full))}`);
    const t = Date.now();
    await page.getByPlaceholder('search name, os, category, tech…').fill('image 99');
    console.log(`search typed: ${await page.locator('#imgCount').innerText()} (${Date.now() - t} ms incl. driving)`);
  } finally {
    await browser.close();
    await server.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
