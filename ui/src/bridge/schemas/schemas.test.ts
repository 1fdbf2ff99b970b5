// @vitest-environment node
import { readFileSync } from 'node:fs';
import { DECLARATIONS_FILE, generate_declarations, schema_names } from './generate';
import { has_schema, schema_violation } from '../../test/bridge_schemas';
import { ScriptedChannel, take_schema_violations } from '../../test/scripted_channel';
import { EVENTS } from '../events';

describe('the schemas of the answers and events', () => {
  it('give the checked-in declarations (after a schema change: npm run generate:bridge)', async () => {
    expect(readFileSync(DECLARATIONS_FILE, 'utf8')).toBe(await generate_declarations());
  }, 30_000);

  it('compile, and every event the page names has one', () => {
    for (const kind of ['answers', 'events'] as const) {
      for (const name of schema_names(kind)) expect(has_schema(kind, name), `${kind}/${name}`).toBe(true);
    }
    expect(Object.values(EVENTS).filter((e) => !has_schema('events', e))).toEqual([]);
  });
});

describe('the scripted channel', () => {
  it('refuses a scripted answer of the wrong shape, naming the command, its schema and the place', () => {
    const channel = new ScriptedChannel();
    expect(() => channel.answer('get_audio_player_config', { enabled: 'yes' })).toThrow(
      /the answer of get_audio_player_config does not have the shape of src\/bridge\/schemas\/answers\/get_audio_player_config\.json:\n {2}\/enabled must be boolean \(schema #\/properties\/enabled\/type\)/,
    );
    expect(() => channel.answer('api_get_usage_stats', { meetingCount: 1 })).toThrow(/must have required property 'totalRecordingSeconds'/);
    expect(() => channel.answer('get_audio_player_config', { enabled: true, extra: 1 })).toThrow(
      /must NOT have additional properties "extra"/,
    );
    // A command without a schema (one whose answer the page ignores) answers what it is given.
    expect(() => channel.answer('pause_recording', 'anything')).not.toThrow();
  });

  it('refuses, when the page asks, what a scripted function answers of the wrong shape', async () => {
    const channel = new ScriptedChannel({ get_recording_state: () => ({ is_recording: true }) });
    await expect(channel.invoke('get_recording_state')).rejects.toThrow(/the answer of get_recording_state does not/);
    // The set-up fails the test with it even when the page caught the refusal.
    expect(take_schema_violations()).toHaveLength(1);
  });

  it('refuses to send an event whose payload has the wrong shape', () => {
    const channel = new ScriptedChannel();
    expect(() => channel.emit('job-removed', { job: 'j1' })).toThrow(/the payload of job-removed does not .*\n.*'id'/);
    expect(() => channel.emit('job-removed', { id: 'j1' })).not.toThrow();
  });

  it('passes what the backend really sends, in the forms its tests check', () => {
    expect(schema_violation('answers', 'stop_recording', { outcome: 'no_op', reason: 'not_recording' })).toBeNull();
    expect(schema_violation('answers', 'stop_recording', { outcome: 'no_op' })).not.toBeNull();
    expect(schema_violation('events', 'recording-track-status', { track: 'mic', state: 'recovered', reason: 'resumed', gap_ms: 1200 })).toBeNull();
    expect(schema_violation('events', 'recording-track-status', { track: 'left', state: 'recovered', reason: 'resumed', gap_ms: null })).not.toBeNull();
  });
});
