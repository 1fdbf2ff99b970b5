// Settings > Speakers: who spoke when (diarization, with the settings in effect once the model set is looked
// at) and speaker identification.
import {
  get_speaker_diarization_config,
  get_speaker_diarization_effective_config,
  get_speaker_identification_config,
  save_speaker_diarization_config,
  save_speaker_identification_config,
  type Json,
} from '../../../bridge/settings';
import { Facts, Group, RecordForm, Shown, useRead } from './common';

function Effective() {
  const [read] = useRead(get_speaker_diarization_effective_config, 'The settings in effect');
  return (
    <Group title="In effect">
      <Shown read={read}>{(value: Json) => <Facts value={value} label="Speaker settings in effect" />}</Shown>
      <p class="muted">
        The speaker models ship with the program and are installed into models/diarization in the application's data
        folder at every start; when they are missing there, the installation lacks them and reinstalling the program
        brings them back.
      </p>
    </Group>
  );
}

export function SpeakersSection() {
  return (
    <>
      <RecordForm title="Speaker diarization" read={get_speaker_diarization_config} save={save_speaker_diarization_config} />
      <Effective />
      <RecordForm
        title="Speaker identification"
        read={get_speaker_identification_config}
        save={save_speaker_identification_config}
      />
    </>
  );
}
