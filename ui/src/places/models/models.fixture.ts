import type { EngineModelStatus, ParakeetModelInfo, WhisperModelInfo } from '../../bridge/commands';

// The engines' catalogue entries as whisper_get_available_models and parakeet_get_available_models answer them.
export const whisper_model = (name: string, status: EngineModelStatus, more: Partial<WhisperModelInfo> = {}): WhisperModelInfo => ({
  name,
  path: `/m/${name}.bin`,
  size_mb: 75,
  accuracy: 'Good',
  speed: 'Fast',
  status,
  description: name,
  is_custom: false,
  source_url: null,
  ...more,
});

export const parakeet_model = (name: string, status: EngineModelStatus, more: Partial<ParakeetModelInfo> = {}): ParakeetModelInfo => ({
  name,
  path: `/m/${name}`,
  size_mb: 670,
  quantization: 'Int8',
  speed: 'Fast',
  status,
  description: name,
  ...more,
});
