// Opens the dashboard at the address given (with "#key=..."), waits for it to
// draw, and prints what a person would see as one JSON object:
// node check_dashboard.mjs URL [SCREENSHOT.png]
import { chromium } from 'playwright-core';

const [url, screenshot] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.QUELLMARK_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  const page = await browser.newPage();
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('requestfailed', (request) => errors.push('request failed: ' + request.url()));
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(
    () => document.querySelector('#status.error') || document.querySelectorAll('#sessions tbody tr').length > 0
      || document.querySelector('#chart rect'),
    null, { timeout: 20000 });
  const seen = await page.evaluate(() => ({
    address: location.href,
    status: document.getElementById('status').textContent,
    today: document.getElementById('today-cost').textContent,
    month: document.getElementById('month-cost').textContent,
    total: document.getElementById('total-cost').textContent,
    bars: Array.from(document.querySelectorAll('#chart rect.bar')).map((bar) => bar.getAttribute('class')),
    models: Array.from(document.querySelectorAll('#models tbody tr')).map((row) => row.cells[0].textContent),
    sessions: Array.from(document.querySelectorAll('#sessions tbody tr')).map((row) => row.cells[0].textContent),
    estimate_note: document.getElementById('estimate-note').textContent.trim(),
  }));
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
  seen.errors = errors;
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
}
