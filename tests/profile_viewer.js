// Opens a time-trace file in speedscope under headless Chromium, as a user
// would look at it, and checks that the flame chart draws the names it is
// given; saves a picture of the chart.
//
//   node profile_viewer.js TOOLS_DIR CHROMIUM TRACE PNG NAME...
//
// speedscope draws its flame chart on canvases: every label it draws goes
// through CanvasRenderingContext2D.fillText, which the page records.
'use strict';
const path = require('path');
const fs = require('fs');
const os = require('os');
const [tools, chromium, trace, png, ...names] = process.argv.slice(2);
const puppeteer = require(path.join(tools, 'node_modules', 'puppeteer-core'));

// Whether a label drawn shows `name`: whole, or cut short with an ellipsis
// after at least six of its bytes.
function shows(label, name) {
  if (label.startsWith(name)) return true;
  const cut = label.indexOf('\u2026');
  return cut >= 6 && name.startsWith(label.slice(0, cut));
}

async function main() {
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-viewer-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                `--user-data-dir=${profileDir}`, '--window-size=1200,700'];
  if (process.geteuid && process.geteuid() === 0) args.push('--no-sandbox');
  // A loaded machine (the whole suite in parallel) starts Chromium slowly.
  const browser = await puppeteer.launch({executablePath: chromium, args, headless: true, timeout: 120000,
                                          protocolTimeout: 120000,
                                          userDataDir: profileDir, defaultViewport: {width: 1200, height: 700}});
  try {
    const page = await browser.newPage();
    await page.evaluateOnNewDocument(() => {
      window.__drawn = new Set();
      const fill = CanvasRenderingContext2D.prototype.fillText;
      CanvasRenderingContext2D.prototype.fillText = function(text, ...rest) {
        window.__drawn.add(String(text));
        return fill.call(this, text, ...rest);
      };
    });
    const index = path.join(tools, 'node_modules', 'speedscope', 'dist', 'release', 'index.html');
    await page.goto('file://' + index, {waitUntil: 'load', timeout: 120000});
    const input = await page.waitForSelector('input[type=file]', {timeout: 120000});
    await input.uploadFile(trace);
    // The labels are drawn once the file is read and the chart laid out.
    const deadline = Date.now() + 120000;
    let drawn = [];
    while (Date.now() < deadline) {
      drawn = await page.evaluate(() => Array.from(window.__drawn));
      if (names.every(n => drawn.some(d => shows(d, n)))) break;
      await new Promise(r => setTimeout(r, 250));
    }
    await page.screenshot({path: png});
    const missing = names.filter(n => !drawn.some(d => shows(d, n)));
    if (missing.length) {
      console.log('FAIL: the flame chart does not show ' + missing.join(', '));
      console.log('drawn: ' + drawn.slice(0, 40).join(' | '));
      process.exitCode = 1;
    } else {
      console.log('the flame chart shows ' + names.join(', '));
    }
  } finally {
    await browser.close();
    fs.rmSync(profileDir, {recursive: true, force: true});
  }
}
main().catch(e => { console.log('FAIL: ' + e.message); process.exitCode = 1; });
