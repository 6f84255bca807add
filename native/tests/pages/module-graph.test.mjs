// The pages' modules import one way: a walk over the static and dynamic imports of every script
// under src/ finds no circle, every import names a file that is there, and the settings form's
// state module reaches none of the form's view modules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { SRC_DIR } from './harness/kelo-page.mjs';

// `import x from`, `import { a, b } from`, `import * as n from`, `import x, { a } from`, their
// `export ... from` forms, a bare `import '...'`, and `import('...')` with a literal name.
const FROM_CLAUSE =
  /^\s*(?:import|export)\s+(?:[\w$]+\s*,?\s*)?(?:\*(?:\s+as\s+[\w$]+)?|\{[^}]*\})?\s*from\s*(['"])([^'"\n]+)\1/gm;
const BARE_IMPORT = /^\s*import\s*(['"])([^'"\n]+)\1/gm;
const DYNAMIC_IMPORT = /\bimport\s*\(\s*(['"])([^'"\n]+)\1\s*\)/g;

function scripts(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) return scripts(file);
    return entry.isFile() && entry.name.endsWith('.js') ? [file] : [];
  });
}

const name = (file) => path.relative(SRC_DIR, file).split(path.sep).join('/');

// Module name -> the module names it imports (relative names resolved; others kept as written).
function importGraph() {
  const graph = new Map();
  for (const file of scripts(SRC_DIR)) {
    const text = fs.readFileSync(file, 'utf8');
    const targets = new Set();
    for (const pattern of [FROM_CLAUSE, BARE_IMPORT, DYNAMIC_IMPORT]) {
      for (const match of text.matchAll(pattern)) {
        const specifier = match[2];
        targets.add(specifier.startsWith('.') ? name(path.resolve(path.dirname(file), specifier)) : specifier);
      }
    }
    graph.set(name(file), [...targets].sort());
  }
  return graph;
}

// Every circle, each once, as the path that closes it ("a.js → b.js → a.js").
function circles(graph) {
  const found = [];
  const state = new Map();
  const trail = [];
  const visit = (node) => {
    state.set(node, 'open');
    trail.push(node);
    for (const next of graph.get(node) || []) {
      if (state.get(next) === 'open') found.push([...trail.slice(trail.indexOf(next)), next].join(' → '));
      else if (!state.has(next)) visit(next);
    }
    trail.pop();
    state.set(node, 'done');
  };
  for (const node of [...graph.keys()].sort()) if (!state.has(node)) visit(node);
  return found;
}

function reachable(graph, from) {
  const seen = new Set();
  const walk = (node) => {
    for (const next of graph.get(node) || []) {
      if (!seen.has(next)) {
        seen.add(next);
        walk(next);
      }
    }
  };
  walk(from);
  return seen;
}

const graph = importGraph();

test('the walk sees the imports of the pages', () => {
  assert.ok(graph.get('main.js').includes('settings-form.js'), 'main.js imports the form');
  assert.ok(graph.get('i18n.js').includes('i18n/en.js'), 'i18n.js imports its tables');
  const missing = [...graph].flatMap(([from, targets]) =>
    targets.filter((target) => !graph.has(target)).map((target) => `${from} imports ${target}`),
  );
  assert.deepEqual(missing, [], 'every import names a script of src/');
});

test('no module of src/ imports itself through others', () => {
  assert.deepEqual(circles(graph), []);
});

test("the settings form's state reaches none of the form's view modules", () => {
  const views = ['settings-form.js', 'settings-fill.js', 'engine-controls.js', 'hotkey-recorder.js', 'main.js'];
  assert.ok(graph.has('form-state.js'));
  const reached = reachable(graph, 'form-state.js');
  assert.deepEqual(views.filter((view) => reached.has(view)), []);
});
