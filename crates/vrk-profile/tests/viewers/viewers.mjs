// Opens vrk-profile's traces in the viewers themselves, in headless
// Chromium, and reports what each made of them, as one JSON object:
//
//   node viewers.mjs (trace-event FILE | speedscope FILE)...
//
// speedscope (its own loader, as its command line opens a file, then its
// Export of what it imported):
//   {"viewer": "speedscope", "file", "warnings": [the warnings and errors
//    of its scripts, and uncaught errors], "profiles": N, "deepest": the deepest stack of any profile,
//    "frames": [frame names], "slices": frames opened}
// the developer tools' trace engine (on a trace-event file):
//   {"viewer": "trace_engine", "file", "window": {"min", "max"},
//    "slices": N, "outside": slices not wholly inside the window,
//    "deepest": the deepest tree of any track, "errors": [...]}
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import * as browser from '../../../vrk-test-support/browser/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// The deepest stack of an evented profile of speedscope's file format.
function deepest(profile) {
  let depth = 0;
  let most = 0;
  for (const event of profile.events || []) {
    depth += event.type === 'O' ? 1 : -1;
    most = Math.max(most, depth);
  }
  return most;
}

async function speedscope(context, modules, scratch, file) {
  // As speedscope's command line opens a file: a script that hands the
  // file's bytes to the page's loader, named in the page's address.
  const name = path.basename(file);
  const script = path.join(scratch, `${name}.js`);
  const bytes = fs.readFileSync(file).toString('base64');
  fs.writeFileSync(script, `speedscope.loadFileFromBase64(${JSON.stringify(name)}, ${JSON.stringify(bytes)})`);
  const index = path.join(modules, 'speedscope', 'dist', 'release', 'index.html');
  const page = await browser.openPage(context, `file://${index}#localProfilePath=${script}`);
  try {
    await page.waitForFunction(() => document.title.endsWith(' - speedscope'), null, {timeout: 120_000});
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByText('Export').first().click()]);
    const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
    // What speedscope said; the messages of Chromium's graphics driver
    // ("[.WebGL-...] GL Driver Message ...") are the browser's own.
    const warnings = page.console.filter((m) => ['warning', 'error', 'pageerror'].includes(m.type))
                         .map((m) => m.text)
                         .filter((text) => !text.startsWith('[.WebGL-'));
    return {
      viewer: 'speedscope',
      file,
      warnings,
      profiles: exported.profiles.length,
      deepest: Math.max(0, ...exported.profiles.map(deepest)),
      frames: exported.shared.frames.map((frame) => frame.name),
      slices: exported.profiles.reduce((n, p) => n + (p.events || []).filter((e) => e.type === 'O').length, 0),
    };
  } finally {
    await page.close();
  }
}

async function traceEngine(context, scratch, file) {
  const name = path.basename(file);
  fs.copyFileSync(file, path.join(scratch, name));
  const page = await browser.openPage(context, `${browser.kOrigin}/scratch/blank.html`);
  try {
    const report = await page.evaluate(async ({origin, name}) => {
      const Trace = await import(`${origin}/modules/@paulirish/trace_engine/models/trace/trace.js`);
      const events = (await (await fetch(`${origin}/scratch/${name}`)).json()).traceEvents;
      const model = Trace.TraceModel.Model.createWithAllHandlers();
      await model.parse(events);
      const parsed = model.parsedTrace().data;
      const {min, max} = parsed.Meta.traceBounds;
      let slices = 0;
      let outside = 0;
      let deepest = 0;
      for (const [, process] of parsed.Renderer.processes) {
        for (const [, thread] of process.threads) {
          for (const entry of thread.entries) {
            if (entry.ph !== 'X') continue;
            ++slices;
            if (entry.ts < min || entry.ts + (entry.dur || 0) > max) ++outside;
          }
          deepest = Math.max(deepest, thread.tree?.maxDepth || 0);
        }
      }
      return {window: {min, max}, slices, outside, deepest};
    }, {origin: browser.kOrigin, name});
    const errors = page.console.filter((m) => ['error', 'pageerror'].includes(m.type)).map((m) => m.text);
    return {viewer: 'trace_engine', file, ...report, errors};
  } finally {
    await page.close();
  }
}

browser.main(async (args) => {
  if (args.length === 0 || args.length % 2 !== 0) throw new Error('usage: viewers.mjs (trace-event FILE | speedscope FILE)...');
  const modules = await browser.installPackages(here);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vrk-viewers-'));
  try {
    // The trace engine imports the package third-party-web, which is
    // CommonJS: the page gets it as a module of its own, the package's
    // code and data as they are.
    const thirdParty = path.join(modules, 'third-party-web');
    fs.writeFileSync(path.join(scratch, 'third-party-web.mjs'),
                     'const module = {exports: {}};\n(function (module, exports) {\n' +
                         fs.readFileSync(path.join(thirdParty, 'lib', 'create-entity-finder-api.js'), 'utf8') +
                         '\n})(module, module.exports);\nexport default module.exports.createAPIFromDataset(' +
                         fs.readFileSync(path.join(thirdParty, 'dist', 'entities.json'), 'utf8') + ');\n');
    fs.writeFileSync(path.join(scratch, 'blank.html'),
                     '<!DOCTYPE html><title>trace engine</title><script type="importmap">' +
                         JSON.stringify({imports: {'third-party-web': '/scratch/third-party-web.mjs'}}) + '</script>');
    return await browser.withBrowser(async (context) => {
      await browser.serveFolders(context, {modules, scratch});
      const reports = [];
      for (let i = 0; i < args.length; i += 2) {
        const [format, file] = [args[i], args[i + 1]];
        if (format === 'speedscope') {
          reports.push(await speedscope(context, modules, scratch, file));
        } else if (format === 'trace-event') {
          reports.push(await speedscope(context, modules, scratch, file));
          reports.push(await traceEngine(context, scratch, file));
        } else {
          throw new Error(`unknown format ${format}`);
        }
      }
      return reports;
    });
  } finally {
    fs.rmSync(scratch, {recursive: true, force: true});
  }
});
