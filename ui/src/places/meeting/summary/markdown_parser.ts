// The page's side of the parser's worker: one worker for the page, one text parsed at a time, the newest asked for
// first, each within `PARSE_BUDGET_MS`. An answer is the tree, or null when the text is to stay plain (beyond the
// budget or the nodes the page draws, or no worker to be had). The last few answers are kept, so a summary opened
// again is drawn at once.
import type { Root } from 'mdast';
import { PARSE_BUDGET_MS } from './markdown_bounds';
import type { ParseAnswer, ParseRequest } from './markdown_parse';

// What the page needs of a worker.
export interface ParserWorker {
  postMessage(request: ParseRequest): void;
  terminate(): void;
  onmessage: ((e: MessageEvent<ParseAnswer>) => void) | null;
  onerror: ((e: Event) => void) | null;
}

const start_worker = (): ParserWorker =>
  new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module', name: 'markdown' }) as ParserWorker;
let make_worker: () => ParserWorker = start_worker;

type Done = (tree: Root | null) => void;

interface Job {
  id: number;
  text: string;
  waiting: Set<Done>;
}

const KEPT_ANSWERS = 8;
const answers = new Map<string, Root | null>();
let worker: ParserWorker | null = null;
let running: Job | null = null;
let deadline: ReturnType<typeof setTimeout> | undefined;
const queue: Job[] = [];
let next_id = 1;

// The answer kept for a text: its tree, null, or undefined when none is kept.
export const kept_answer = (text: string) => answers.get(text);

function keep(text: string, tree: Root | null) {
  answers.delete(text);
  answers.set(text, tree);
  if (answers.size > KEPT_ANSWERS) answers.delete(answers.keys().next().value!);
}

function stop_worker() {
  worker?.terminate();
  worker = null;
}

function finish(job: Job, tree: Root | null) {
  clearTimeout(deadline);
  running = null;
  keep(job.text, tree);
  for (const done of job.waiting) done(tree);
  run_next();
}

function run_next() {
  const job = queue.pop();
  if (!job) return;
  if (!worker) {
    try {
      const started = make_worker();
      started.onmessage = (e) => {
        if (worker === started && running && e.data.id === running.id) finish(running, JSON.parse(e.data.tree) as Root | null);
      };
      started.onerror = () => {
        if (worker !== started) return;
        stop_worker();
        if (running) finish(running, null);
      };
      worker = started;
    } catch {
      finish(job, null);
      return;
    }
  }
  running = job;
  deadline = setTimeout(() => {
    // The worker may be anywhere in a parse that takes too long: it is ended, and the next text gets a new one.
    stop_worker();
    finish(job, null);
  }, PARSE_BUDGET_MS);
  worker.postMessage({ id: job.id, text: job.text });
}

// Asks for the tree of a text; `done` is called once with the answer, unless the returned call to stop waiting
// comes first. A parse nobody waits for any more is ended when another text is asked for.
export function request_parse(text: string, done: Done): () => void {
  let job = running?.text === text ? running : queue.find((j) => j.text === text);
  if (!job) {
    job = { id: next_id++, text, waiting: new Set() };
    queue.push(job);
  }
  job.waiting.add(done);
  if (running && running.waiting.size === 0) {
    clearTimeout(deadline);
    running = null;
    stop_worker();
  }
  if (!running) run_next();
  const mine = job;
  return () => {
    mine.waiting.delete(done);
    const queued = queue.indexOf(mine);
    if (mine.waiting.size === 0 && queued >= 0) queue.splice(queued, 1);
  };
}

// Tests give the page a worker of their own; `null` puts the real one back. Whatever was kept or running goes.
export function use_parser_worker(make: (() => ParserWorker) | null) {
  stop_worker();
  clearTimeout(deadline);
  running = null;
  queue.length = 0;
  answers.clear();
  make_worker = make ?? start_worker;
}
