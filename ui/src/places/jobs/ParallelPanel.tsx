// The parallel batch processor: the machine's figures and limits as the resource monitor reports them, the
// processor's self-test, its set-up, and the counts of a run with its pause, resume and stop. The processor sends
// no events, so while a run has work left its counts are read again once a second.
import { useEffect, useState } from 'preact/hooks';
import { useLatest } from '../../components/use_latest';
import { error_text } from '../../bridge/channel';
import {
  calculate_optimal_workers,
  check_resource_constraints,
  get_parallel_processing_status,
  get_system_resources,
  initialize_parallel_processor,
  pause_parallel_processing,
  resume_parallel_processing,
  stop_parallel_processing,
  test_parallel_processing_setup,
  type ProcessingStatus,
  type ResourceStatus,
  type SystemResources,
} from '../../bridge/commands';
import { NumberField, number_or_refusal } from '../../components/NumberField';

const STATUS_POLL_MS = 1000;

interface Figures {
  resources: SystemResources;
  limits: ResourceStatus;
  workers: number;
}

const has_work = (s: ProcessingStatus | null) =>
  !!s && !s.is_stopped && s.pending_chunks + s.processing_chunks + s.retry_queue_size > 0;

const WORKERS = { whole: true, min: 0, max: 4 };

export function ParallelPanel() {
  const [figures, set_figures] = useState<Figures | null>(null);
  const [report, set_report] = useState<string | null>(null);
  const [status, set_status] = useState<ProcessingStatus | null>(null);
  const [answer, set_answer] = useState<string | null>(null);
  const [error, set_error] = useState<string | null>(null);
  const [workers, set_workers] = useState('');

  const act = async (doing: () => Promise<void>) => {
    set_error(null);
    try {
      await doing();
    } catch (e) {
      set_error(error_text(e));
    }
  };
  const read_status = useLatest(() => act(async () => set_status(await get_parallel_processing_status())));

  const running = has_work(status);
  useEffect(() => {
    if (!running) return;
    const timer = window.setInterval(() => void read_status(), STATUS_POLL_MS);
    return () => window.clearInterval(timer);
  }, [running, read_status]);

  const control = (command: () => Promise<string>) =>
    act(async () => {
      set_answer(await command());
      set_status(await get_parallel_processing_status());
    });

  return (
    <details class="parallel">
      <summary>Parallel transcription and this computer's resources</summary>
      <div class="form-actions">
        <button
          type="button"
          onClick={() =>
            act(async () => {
              const [resources, limits, count] = await Promise.all([
                get_system_resources(),
                check_resource_constraints(),
                calculate_optimal_workers(),
              ]);
              set_figures({ resources, limits, workers: count });
            })
          }
        >
          Read the resources
        </button>
        <button type="button" onClick={() => act(async () => set_report(await test_parallel_processing_setup()))}>
          Check the set-up
        </button>
      </div>
      {figures && (
        <dl aria-label="Resources">
          <dt>Processor</dt>
          <dd>
            {figures.resources.cpu_usage_percent.toFixed(1)}% in use, {figures.resources.cpu_cores} cores
          </dd>
          <dt>Memory</dt>
          <dd>
            {figures.resources.memory_used_percent.toFixed(1)}% in use, {figures.resources.available_memory_mb} MB of{' '}
            {figures.resources.total_memory_mb} MB free
          </dd>
          <dt>Safe workers</dt>
          <dd>{figures.workers}</dd>
          <dt>Limits</dt>
          <dd>{figures.limits.can_proceed ? 'All clear' : figures.limits.warnings.join('; ')}</dd>
        </dl>
      )}
      {report && <pre aria-label="Set-up check">{report}</pre>}
      <div class="form-actions">
        <NumberField id="parallel-workers" label="Workers (0 to 4; empty: the safe count)" text={workers} onText={set_workers} rules={WORKERS} />
        <button
          type="button"
          onClick={() =>
            act(async () => {
              // Empty: the processor's own safe count; text that is not a count is refused beside the field.
              const count = number_or_refusal(workers, WORKERS, 'Workers');
              if ('refused' in count) return;
              set_answer(await initialize_parallel_processor(count.value ?? undefined));
              set_status(await get_parallel_processing_status());
            })
          }
        >
          Set up the processor
        </button>
        <button type="button" onClick={() => void read_status()}>
          Read the counts
        </button>
        <button type="button" onClick={() => void control(pause_parallel_processing)}>
          Pause
        </button>
        <button type="button" onClick={() => void control(resume_parallel_processing)}>
          Resume
        </button>
        <button type="button" onClick={() => void control(stop_parallel_processing)}>
          Stop
        </button>
      </div>
      {answer && <p role="status">{answer}</p>}
      {status && (
        <dl aria-label="Processing counts">
          <dt>Chunks</dt>
          <dd>
            {status.completed_chunks} of {status.total_chunks} done, {status.processing_chunks} in work,{' '}
            {status.pending_chunks} waiting, {status.failed_chunks} failed, {status.retry_queue_size} to retry
          </dd>
          <dt>State</dt>
          <dd>{status.is_stopped ? 'Stopped' : status.is_paused ? 'Paused' : 'Running'}</dd>
        </dl>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </details>
  );
}
