import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { install_scripted, fail } from '../../test/scripted_channel';
import { ParallelPanel } from './ParallelPanel';

const IDLE = {
  total_chunks: 0,
  pending_chunks: 0,
  processing_chunks: 0,
  completed_chunks: 0,
  failed_chunks: 0,
  retry_queue_size: 0,
  is_paused: false,
  is_stopped: false,
};

describe('the parallel processor', () => {
  it('shows the resource figures and limits the monitor reports, and the set-up check', async () => {
    install_scripted({
      get_system_resources: {
        available_memory_mb: 2048,
        cpu_cores: 8,
        cpu_temperature_celsius: null,
        cpu_usage_percent: 12.34,
        memory_used_percent: 75.5,
        total_memory_mb: 8192,
      },
      check_resource_constraints: {
        can_proceed: false,
        cpu_ok: true,
        memory_ok: false,
        temperature_ok: true,
        warnings: ['Memory usage too high'],
      },
      calculate_optimal_workers: 1,
      test_parallel_processing_setup: '✅ System Resources: 12.3% CPU, 75.5% Memory, 8 cores\n⚠️ Resource constraints: Memory usage too high\n',
    });
    render(<ParallelPanel />);
    fireEvent.click(screen.getByRole('button', { name: 'Read the resources' }));
    expect(await screen.findByText('12.3% in use, 8 cores')).toBeTruthy();
    expect(screen.getByText('75.5% in use, 2048 MB of 8192 MB free')).toBeTruthy();
    expect(screen.getByText('Memory usage too high')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Check the set-up' }));
    expect((await screen.findByLabelText('Set-up check')).textContent).toContain('⚠️ Resource constraints: Memory usage too high');
  });

  it('refuses a worker count it cannot read, in words beside the field, and sets nothing up', async () => {
    const channel = install_scripted({ initialize_parallel_processor: 'ok', get_parallel_processing_status: IDLE });
    render(<ParallelPanel />);
    fireEvent.input(screen.getByLabelText(/^Workers/), { target: { value: 'three' } });
    fireEvent.click(screen.getByRole('button', { name: 'Set up the processor' }));
    expect(screen.getByText('"three" is not a number: enter a whole number from 0 to 4, in digits.')).toBeTruthy();
    await new Promise((r) => setTimeout(r, 20));
    expect(channel.called('initialize_parallel_processor')).toEqual([]);
  });

  it('says when the processor is not set up, then sets it up and drives it', async () => {
    let ready = false;
    const channel = install_scripted({
      get_parallel_processing_status: () => {
        if (!ready) throw 'Parallel processor not initialized';
        return { ...IDLE, is_paused: channel.called('pause_parallel_processing').length > 0 };
      },
      initialize_parallel_processor: () => {
        ready = true;
        return 'Parallel processor initialized with 3 workers, 512MB memory per worker';
      },
      pause_parallel_processing: 'Processing paused',
      stop_parallel_processing: fail('Parallel processor not initialized'),
    });
    render(<ParallelPanel />);
    fireEvent.click(screen.getByRole('button', { name: 'Read the counts' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Parallel processor not initialized');

    fireEvent.input(screen.getByLabelText(/^Workers/), { target: { value: '3' } });
    fireEvent.click(screen.getByRole('button', { name: 'Set up the processor' }));
    expect(await screen.findByText('Parallel processor initialized with 3 workers, 512MB memory per worker')).toBeTruthy();
    expect(channel.called('initialize_parallel_processor')).toEqual([{ maxWorkers: 3 }]);
    expect(screen.queryByRole('alert')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    expect(await screen.findByText('Processing paused')).toBeTruthy();
    await waitFor(() => expect(screen.getByText('Paused')).toBeTruthy());
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Parallel processor not initialized');
  });
});
