// Opens vrk-lab's page in headless Chromium twice, with scripts on and off,
// and reports what a reader sees: console messages, anything clipped, the
// matrix's cells with their verdicts and tooltips, the tests, slow cards and
// cards to take out of service the page lists, and its visible text.
//
//   node page.mjs PAGE.html
import path from 'node:path';
import {pathToFileURL} from 'node:url';

import * as browser from '../../../vrk-test-support/browser/browser.mjs';

// What the page shows, read in the page.
function readPage() {
  const clipped = [];
  const describe = (e) => `${e.tagName.toLowerCase()}${e.className?.baseVal ?? e.className ? '.' + (e.className.baseVal ?? e.className) : ''}`;
  // A box that scrolls or hides what it holds, and holds more than it shows.
  for (const e of document.body.querySelectorAll('*')) {
    const style = getComputedStyle(e);
    if (style.overflowX !== 'visible' && e.scrollWidth > e.clientWidth + 1) clipped.push(`${describe(e)} is wider than its box`);
    if (style.overflowY !== 'visible' && e.scrollHeight > e.clientHeight + 1) clipped.push(`${describe(e)} is taller than its box`);
  }
  // Every drawing's text and shapes inside the drawing.
  for (const svg of document.querySelectorAll('svg')) {
    const box = svg.viewBox.baseVal;
    for (const shape of svg.querySelectorAll('text, rect, line')) {
      const b = shape.getBBox();
      if (b.x < box.x - 0.5 || b.y < box.y - 0.5 || b.x + b.width > box.x + box.width + 0.5 ||
          b.y + b.height > box.y + box.height + 0.5) {
        clipped.push(`${describe(shape)} "${shape.textContent}" outside its drawing`);
      }
    }
  }
  // Text wider than the cell it is drawn in.
  for (const cell of document.querySelectorAll('g.card')) {
    const rect = cell.querySelector('rect').getBBox();
    const text = cell.querySelector('text').getBBox();
    if (text.x < rect.x || text.x + text.width > rect.x + rect.width) clipped.push(`cell text "${cell.querySelector('text').textContent}" wider than its cell`);
  }
  if (document.documentElement.scrollWidth > window.innerWidth) clipped.push('the page is wider than the window');
  const cells = [...document.querySelectorAll('g.card')].map((g) => ({
    host: g.dataset.host, card: g.dataset.card, verdict: g.classList[1],
    title: g.querySelector('title').textContent, fill: g.querySelector('rect').getAttribute('fill'),
  }));
  const tests = [...document.querySelectorAll('tr.test')].map((tr) => ({
    test: tr.cells[0].textContent, verdict: tr.cells[1].textContent, where: tr.cells[3].textContent, title: tr.title,
  }));
  const slow = [...document.querySelectorAll('div.slow')].map((d) => ({
    host: d.dataset.host, card: d.dataset.card, heading: d.querySelector('h3').textContent,
    nights: d.querySelectorAll('g.night').length, slowNights: d.querySelectorAll('g.night.slow').length,
    titles: [...d.querySelectorAll('g.night title')].map((t) => t.textContent),
  }));
  const outOfService = [...document.querySelectorAll('li.oos')].map((li) => ({host: li.dataset.host, card: li.dataset.card}));
  return {clipped, cells, tests, slow, outOfService, scripts: document.scripts.length};
}

browser.main(async ([file]) => {
  const url = pathToFileURL(path.resolve(file)).href;
  const withScripts = await browser.withBrowser(async (context) => {
    const page = await browser.openPage(context, url);
    await page.setViewportSize({width: 1280, height: 900});
    const seen = await page.evaluate(readPage);
    return {...seen, console: page.console};
  });
  // With scripts off, what a reader sees: Playwright reads it from outside
  // the page, which runs nothing.
  const withoutScripts = await browser.withBrowser(async (context) => {
    const page = await browser.openPage(context, url);
    return {text: await page.locator('body').innerText(), console: page.console};
  }, {javaScriptEnabled: false});
  return {withScripts, withoutScripts};
});
