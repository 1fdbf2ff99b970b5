import { cleanup } from '@testing-library/preact';
import { afterEach } from 'vitest';
import { install_channel } from '../bridge/channel';

afterEach(() => {
  install_channel(null);
  if (typeof window === 'undefined') return; // the tests of the build run without a document
  cleanup();
  window.location.hash = '';
});
