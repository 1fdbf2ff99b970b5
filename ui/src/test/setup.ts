import { cleanup } from '@testing-library/preact';
import { afterEach, beforeEach } from 'vitest';
import { install_channel } from '../bridge/channel';
import { take_schema_violations } from './scripted_channel';

// The document has no media stack: it plays every type unless a test says otherwise.
beforeEach(() => {
  if (typeof window === 'undefined') return;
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
