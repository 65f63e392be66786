// Opens the dashboard at the address given (with "#key=..."), waits for it to
// draw, then picks each range in turn, points at the chart and downloads the
// CSV, and prints what a person would see as one JSON object:
// node check_dashboard.mjs URL [SCREENSHOT.png]
import { readFile } from 'node:fs/promises';
import { chromium } from 'playwright-core';

const [url, screenshot] = process.argv.slice(2);
const RANGES = ['1', '7', '90', 'all'];
const browser = await chromium.launch({
  executablePath: process.env.QUELLMARK_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run'],
});

// The texts of the page: cards, tables (one array of cell texts per row),
// the chart's legend.
function snapshot() {
  const rows = (id) => Array.from(document.querySelectorAll('#' + id + ' tbody tr'))
    .map((row) => Array.from(row.cells).map((cell) => cell.textContent));
  return {
    range_label: document.getElementById('range-label').textContent,
    range_cost: document.getElementById('range-cost').textContent,
    chart: document.querySelectorAll('#chart canvas').length > 0,
    legend: Array.from(document.querySelectorAll('#chart .u-legend .u-series .u-label')).map((label) => label.textContent),
    sources: rows('sources'),
    models: rows('models'),
    sessions: rows('sessions'),
    team_shown: !document.getElementById('team').hidden,
    team_members: rows('team-members'),
    team_sources: rows('team-sources'),
    team_sessions: rows('team-sessions'),
  };
}

try {
  const page = await browser.newPage({ acceptDownloads: true, viewport: { width: 1000, height: 900 } });
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('requestfailed', (request) => errors.push('request failed: ' + request.url()));
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(
    () => document.querySelector('#status.error') || document.getElementById('total-cost').textContent !== '–',
    null, { timeout: 20000 });
  const seen = await page.evaluate(() => ({
    address: location.href,
    status: document.getElementById('status').textContent,
    today: document.getElementById('today-cost').textContent,
    total: document.getElementById('total-cost').textContent,
    estimate_note: document.getElementById('estimate-note').textContent.replace(/\s+/g, ' ').trim(),
  }));
  if (seen.total !== '–') {
    seen.ranges = { 30: await page.evaluate(snapshot) };
    for (const range of RANGES) {
      await page.click(`#range button[data-days="${range}"]`);
      await page.waitForFunction((r) => document.body.dataset.shown === r, range, { timeout: 20000 });
      seen.ranges[range] = await page.evaluate(snapshot);
    }
    // Point at the middle of the chart, where the history's last day is.
    const over = await page.locator('#chart .u-over').boundingBox();
    await page.mouse.move(over.x + over.width - 3, over.y + over.height / 2);
    seen.pointer = await page.evaluate(() => ({
      tip: document.querySelector('#chart .tip').textContent,
      tip_shown: !document.querySelector('#chart .tip').hidden,
      legend_values: Array.from(document.querySelectorAll('#chart .u-legend .u-series .u-value')).map((v) => v.textContent),
    }));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
    seen.csv_name = download.suggestedFilename();
    seen.csv = await readFile(await download.path(), 'utf8');
  }
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
  seen.errors = errors;
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
}

