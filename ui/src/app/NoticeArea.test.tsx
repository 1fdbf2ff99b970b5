import { act, fireEvent, render, screen } from '@testing-library/preact';
import { NoticeArea } from './NoticeArea';
import { NOTICE_LIFETIME_MS, notices, reset_notices, retract, show_notice } from './notices';

afterEach(() => {
  reset_notices();
  vi.useRealTimers();
});

describe('the notice area', () => {
  it('lets information and warnings go after their time and keeps errors until dismissed', () => {
    vi.useFakeTimers();
    render(<NoticeArea />);
    act(() => {
      show_notice('info', 'Saved elsewhere.');
      show_notice('warning', 'Only your mic is being recorded.');
      show_notice('error', 'The recording failed: disk full');
    });
    act(() => void vi.advanceTimersByTime(NOTICE_LIFETIME_MS - 1));
    expect(notices.value.map((n) => n.kind)).toEqual(['info', 'warning', 'error']);
    act(() => void vi.advanceTimersByTime(1));
    expect(notices.value.map((n) => n.text)).toEqual(['The recording failed: disk full']);
    act(() => void vi.advanceTimersByTime(10 * NOTICE_LIFETIME_MS));
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(notices.value).toEqual([]);
  });

  it('gives a notice that replaces another by its key a time of its own', () => {
    vi.useFakeTimers();
    act(() => void show_notice('warning', 'first', 'k'));
    act(() => void vi.advanceTimersByTime(NOTICE_LIFETIME_MS / 2));
    act(() => void show_notice('warning', 'second', 'k'));
    act(() => void vi.advanceTimersByTime(NOTICE_LIFETIME_MS / 2 + 1));
    expect(notices.value.map((n) => n.text)).toEqual(['second']);
    act(() => retract('k'));
    expect(notices.value).toEqual([]);
  });

  it('is the one live region: no notice is a live region of its own', () => {
    render(<NoticeArea />);
    act(() => {
      show_notice('error', 'The recording failed: disk full');
      show_notice('info', 'Saved.');
    });
    const area = screen.getByRole('log', { name: 'Notices' });
    expect(area.getAttribute('aria-live')).toBe('polite');
    expect(area.querySelectorAll('[role], [aria-live]')).toHaveLength(0);
    expect(area.textContent).toContain('Error: The recording failed: disk full');
  });
});
