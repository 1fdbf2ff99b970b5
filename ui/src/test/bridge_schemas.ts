// The JSON Schemas of the backend's answers and events (src/bridge/schemas), compiled once for the scripted
// channel: what a test makes the backend answer or send is checked against the shape the backend really has.
import Ajv, { type ErrorObject, type ValidateFunction } from 'ajv';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { SCHEMA_DIR, schema_names } from '../bridge/schemas/generate';

type Kind = 'answers' | 'events';

// Every file gets the address of its place in the folder, so that "../shared.json#/..." resolves among them;
// nothing is fetched.
const BASE = 'file:///bridge-schemas/';
const read = (file: string) => JSON.parse(readFileSync(join(SCHEMA_DIR, file), 'utf8')) as object;

const ajv = new Ajv({ allErrors: true, strict: true, allowUnionTypes: true });
ajv.addSchema(read('shared.json'), `${BASE}shared.json`);
for (const kind of ['answers', 'events'] as const) {
  for (const name of schema_names(kind)) ajv.addSchema(read(`${kind}/${name}.json`), `${BASE}${kind}/${name}.json`);
}

// Ajv compiles a schema at its first use and keeps the compiled function.
function validator(kind: Kind, name: string): ValidateFunction | null {
  return ajv.getSchema(`${BASE}${kind}/${name}.json`) ?? null;
}

export function has_schema(kind: Kind, name: string): boolean {
  return validator(kind, name) !== null;
}

function where(e: ErrorObject): string {
  const extra = e.keyword === 'additionalProperties' ? ` "${String(e.params.additionalProperty)}"` : '';
  return `${e.instancePath || '(the value)'} ${e.message ?? e.keyword}${extra} (schema ${e.schemaPath})`;
}

// Null when `value` has the shape of the schema (or no schema exists), else the words that name the command or
// event, its schema file and every place the value differs.
export function schema_violation(kind: Kind, name: string, value: unknown): string | null {
  const validate = validator(kind, name);
  if (!validate || validate(value)) return null;
  const what = kind === 'answers' ? `the answer of ${name}` : `the payload of ${name}`;
  return `${what} does not have the shape of src/bridge/schemas/${kind}/${name}.json:\n  ${(validate.errors ?? [])
    .map(where)
    .join('\n  ')}`;
}
