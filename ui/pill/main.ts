// The recording pill page: see pill.ts.
import { start_pill } from './pill';

start_pill();
