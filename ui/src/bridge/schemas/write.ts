// Writes generated/bridge.d.ts from the schemas (`npm run generate:bridge`).
import { writeFileSync } from 'node:fs';
import { DECLARATIONS_FILE, generate_declarations } from './generate';

writeFileSync(DECLARATIONS_FILE, await generate_declarations());
