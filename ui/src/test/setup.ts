import { cleanup, configure } from '@testing-library/preact';
import { afterEach, beforeEach } from 'vitest';
import { install_channel } from '../bridge/channel';
import { take_schema_violations } from './scripted_channel';
import { use_parser_worker } from '../places/meeting/summary/markdown_parser';
import { in_process_worker } from './parser_worker';

// A summary is drawn from its parser's answer, a task (and, at a test file's first summary, the parser's loading)
// later, then over frames: on two busy processors that took more than the second a test waits for what it draws by
// default. A test that never sees it still fails.
configure({ asyncUtilTimeout: 5000 });

beforeEach(() => {
  // The document has no workers: summaries are parsed in the test's thread, a task later.
  use_parser_worker(in_process_worker);
  if (typeof window === 'undefined') return;
  // The document has no media stack: it plays every type unless a test says otherwise.
  HTMLMediaElement.prototype.canPlayType = () => 'maybe';
});

afterEach(() => {
  install_channel(null);
  // A scripted answer of the wrong shape that the page caught as a failed command still fails the test, once the
  // test's page is taken down.
  const wrong = take_schema_violations();
  if (typeof window !== 'undefined') {
    // the tests of the build run without a document
    cleanup();
    window.location.hash = '';
  }
  if (wrong.length) throw new Error(wrong.join('\n'));
});
