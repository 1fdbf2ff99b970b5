// Settings > Speakers: who spoke when (diarization, with the settings in effect once the model set is looked
// at) and speaker identification.
import {
  get_speaker_diarization_config,
  get_speaker_diarization_effective_config,
  get_speaker_identification_config,
  save_speaker_diarization_config,
  save_speaker_identification_config,
} from '../../../bridge/settings';
import { Group, RecordForm, Shown, useRead, type FieldLabels, type Read } from './common';

const DIARIZATION_LABELS: FieldLabels = { enabled: 'Find who spoke when in each meeting' };

const IDENTIFICATION_LABELS: FieldLabels = {
  enabled: 'Tag each transcript row with its side (the microphone or the computer audio)',
  detection_method: 'How the sides are told apart ("channel": by the audio each side comes from)',
  host_label: 'Name of the microphone side',
  guest_label: 'Name of the computer audio side',
  rms_hysteresis: 'Loudness hysteresis (an older method\'s; the "channel" method does not use it)',
};

type Effective = { preferenceEnabled: boolean; effectivelyEnabled: boolean; configured: boolean };

// Whether speakers will be found, and why, in a person's words.
export function effect_words(e: Effective): string {
  if (e.effectivelyEnabled) return 'Speakers will be found in each meeting: "Find who spoke when in each meeting" is on.';
  if (!e.configured) return 'Speakers will not be found: "Find who spoke when in each meeting" has never been switched on.';
  return 'Speakers will not be found: "Find who spoke when in each meeting" is off.';
}

function EffectiveGroup({ read }: { read: Read<Effective> }) {
  return (
    <Group title="In effect">
      <Shown read={read}>{(value) => <p>{effect_words(value)}</p>}</Shown>
      <p class="muted">
        The speaker models do not come with the program: the diarization model set (six model files and their
        manifest.json) is installed by hand, into models/diarization in the application's data folder
        (~/.config/com.corvane.zyle/models/diarization), from whoever packages it for you; the README names the files.
        Without it, recordings and transcripts work and finding speakers says which file is missing.
      </p>
    </Group>
  );
}

export function SpeakersSection() {
  const [effective, read_effective] = useRead(get_speaker_diarization_effective_config, 'The settings in effect');
  return (
    <>
      <RecordForm
        title="Speaker diarization"
        read={get_speaker_diarization_config}
        save={save_speaker_diarization_config}
        labels={DIARIZATION_LABELS}
        onSaved={() => void read_effective()}
      />
      <EffectiveGroup read={effective} />
      <RecordForm
        title="Speaker identification"
        read={get_speaker_identification_config}
        save={save_speaker_identification_config}
        labels={IDENTIFICATION_LABELS}
      />
    </>
  );
}
