// The page's types of the backend's answers and events, generated from the JSON Schemas of this folder (the same
// files the backend's tests check its answers against). `generated/bridge.d.ts` is this text, checked in;
// `npm run generate:bridge` writes it again after a schema changed, and a component test fails while it is stale.
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { compile, type JSONSchema } from 'json-schema-to-typescript';

export const SCHEMA_DIR = dirname(fileURLToPath(import.meta.url));
export const DECLARATIONS_FILE = join(SCHEMA_DIR, '..', 'generated', 'bridge.d.ts');

// The names of the schemas of one folder ("answers" or "events"): the file names without ".json", sorted.
export function schema_names(kind: 'answers' | 'events'): string[] {
  return readdirSync(join(SCHEMA_DIR, kind))
    .filter((f) => f.endsWith('.json'))
    .map((f) => f.slice(0, -'.json'.length))
    .sort();
}

function listing(kind: 'answers' | 'events', title: string): JSONSchema {
  const names = schema_names(kind);
  return {
    title,
    type: 'object',
    additionalProperties: false,
    required: names,
    properties: Object.fromEntries(names.map((n) => [n, { $ref: `./${kind}/${n}.json` }])),
  };
}

const BANNER = `// Generated from ui/src/bridge/schemas by \`npm run generate:bridge\`; do not edit by hand.
// \`Answers\` has the answer of each command by its name, \`EventPayloads\` the payload of each event.`;

export function generate_declarations(): Promise<string> {
  const root: JSONSchema = {
    title: 'BridgeShapes',
    type: 'object',
    additionalProperties: false,
    required: ['answers', 'events'],
    properties: { answers: listing('answers', 'Answers'), events: listing('events', 'EventPayloads') },
  };
  return compile(root, 'BridgeShapes', {
    cwd: SCHEMA_DIR,
    bannerComment: BANNER,
    additionalProperties: false,
    declareExternallyReferenced: true,
    strictIndexSignatures: true,
    unknownAny: true,
    // Every reference is a file of this folder; nothing is fetched.
    $refOptions: { resolve: { http: false } },
    style: { printWidth: 120, singleQuote: true },
  });
}
