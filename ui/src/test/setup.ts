import { cleanup } from '@testing-library/preact';
import { afterEach } from 'vitest';
import { install_channel } from '../bridge/channel';

afterEach(() => {
  cleanup();
  install_channel(null);
  window.location.hash = '';
});
