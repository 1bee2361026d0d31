// The page's modules import one another without cycles (type imports included): a cycle
// makes the load order decide which module sees the other half-initialised. The api layer
// (api/) is the bottom one: lib/ uses its types, so it imports none of lib/, nor the preview
// simulation (preview/), which uses lib/; the page's entry hands it the preview.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const root = dirname(fileURLToPath(import.meta.url));
const IMPORT = /(?:import|export)[^'"]*?from\s+['"](\.[^'"]+)['"]/g;

function modules(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return modules(path);
    return /\.tsx?$/.test(name) && !name.includes('.test.') ? [path] : [];
  });
}

function importsOf(file: string): string[] {
  const found: string[] = [];
  for (const [, spec] of readFileSync(file, 'utf8').matchAll(IMPORT)) {
    const base = resolve(dirname(file), spec);
    const hit = [base, `${base}.ts`, `${base}.tsx`].find((p) => existsSync(p) && statSync(p).isFile());
    if (hit) found.push(hit);
  }
  return found;
}

// Every cycle met by a depth-first walk, as "a -> b -> a".
function importCycles(files: string[]): string[] {
  const graph = new Map(files.map((f) => [f, importsOf(f)]));
  const state = new Map<string, 'open' | 'done'>();
  const stack: string[] = [];
  const cycles: string[] = [];
  const visit = (file: string) => {
    state.set(file, 'open');
    stack.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === 'open') {
        cycles.push([...stack.slice(stack.indexOf(next)), next].map((p) => relative(root, p)).join(' -> '));
      } else if (!state.has(next)) {
        visit(next);
      }
    }
    stack.pop();
    state.set(file, 'done');
  };
  for (const file of files) if (!state.has(file)) visit(file);
  return cycles;
}

describe('imports', () => {
  it('form no cycle', () => {
    const files = modules(root);
    expect(files.length).toBeGreaterThan(20);
    expect(importCycles(files)).toEqual([]);
  });

  it('of the api layer stay inside it', () => {
    const api = join(root, 'api');
    const files = modules(api);
    expect(files.length).toBeGreaterThan(5);
    const outside = files.flatMap((file) =>
      importsOf(file)
        .filter((target) => !target.startsWith(api + sep))
        .map((target) => `${relative(root, file)} -> ${relative(root, target)}`),
    );
    expect(outside).toEqual([]);
  });
});
