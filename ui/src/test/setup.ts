import { cleanup } from '@testing-library/preact';
import { afterEach, beforeEach } from 'vitest';
import { install_channel } from '../bridge/channel';

// The document has no media stack: it plays every type unless a test says otherwise.
beforeEach(() => {
  if (typeof window === 'undefined') return;
  HTMLMediaElement.prototype.canPlayType = () => 'maybe';
});

afterEach(() => {
  install_channel(null);
  if (typeof window === 'undefined') return; // the tests of the build run without a document
  cleanup();
  window.location.hash = '';
});
