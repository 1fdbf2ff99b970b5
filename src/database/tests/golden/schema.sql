CREATE TABLE _corvane_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
);

CREATE TABLE meetings (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
, folder_path TEXT, audio_purged_at TEXT, status TEXT NOT NULL DEFAULT 'completed', interrupted_dismissed_at TEXT, transcript_gap_dismissed_at TEXT, folder_copy_stale TEXT);

CREATE TABLE transcripts (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL,
    transcript TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    summary TEXT,
    action_items TEXT,
    key_points TEXT, audio_start_time REAL, audio_end_time REAL, duration REAL, speaker TEXT, detected_meeting_speaker_id INTEGER, assigned_meeting_speaker_id INTEGER, words TEXT, sequence_id INTEGER,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE TABLE summary_processes (
    meeting_id TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    error TEXT,
    result TEXT,
    start_time TEXT,
    end_time TEXT,
    chunk_count INTEGER DEFAULT 0,
    processing_time REAL DEFAULT 0.0,
    metadata TEXT, result_backup TEXT, result_backup_timestamp TEXT, regeneration_failed INTEGER NOT NULL DEFAULT 0, current_attempt TEXT,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE TABLE transcript_chunks (
    meeting_id TEXT PRIMARY KEY,
    meeting_name TEXT,
    transcript_text TEXT NOT NULL,
    model TEXT NOT NULL,
    model_name TEXT NOT NULL,
    chunk_size INTEGER,
    overlap INTEGER,
    created_at TEXT NOT NULL,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE TABLE transcript_settings (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperApiKey TEXT,
    deepgramApiKey TEXT,
    elevenLabsApiKey TEXT,
    groqApiKey TEXT,
    openaiApiKey TEXT
);

CREATE TABLE "settings" (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperModel TEXT NOT NULL,
    groqApiKey TEXT,
    openaiApiKey TEXT,
    anthropicApiKey TEXT,
    ollamaApiKey TEXT,
    openRouterApiKey TEXT
, ollamaEndpoint TEXT, customOpenAIConfig TEXT, geminiApiKey TEXT);

CREATE TABLE meeting_notes (
    meeting_id TEXT PRIMARY KEY NOT NULL,
    notes_markdown TEXT,
    notes_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE INDEX idx_meeting_notes_meeting_id ON meeting_notes(meeting_id);

CREATE VIRTUAL TABLE transcripts_fts USING fts5(
    transcript,
    content = 'transcripts',
    content_rowid = 'rowid',
    tokenize = 'trigram',
    detail = 'none'
);

CREATE TABLE 'transcripts_fts_data'(id INTEGER PRIMARY KEY, block BLOB);

CREATE TABLE 'transcripts_fts_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;

CREATE TABLE 'transcripts_fts_docsize'(id INTEGER PRIMARY KEY, sz BLOB);

CREATE TABLE 'transcripts_fts_config'(k PRIMARY KEY, v) WITHOUT ROWID;

CREATE TRIGGER transcripts_fts_after_insert AFTER INSERT ON transcripts BEGIN
    INSERT INTO transcripts_fts (rowid, transcript) VALUES (new.rowid, new.transcript);
END;

CREATE TRIGGER transcripts_fts_after_update AFTER UPDATE OF transcript ON transcripts BEGIN
    INSERT INTO transcripts_fts (transcripts_fts, rowid, transcript) VALUES ('delete', old.rowid, old.transcript);
    INSERT INTO transcripts_fts (rowid, transcript) VALUES (new.rowid, new.transcript);
END;

CREATE TRIGGER transcripts_fts_after_delete AFTER DELETE ON transcripts BEGIN
    INSERT INTO transcripts_fts (transcripts_fts, rowid, transcript) VALUES ('delete', old.rowid, old.transcript);
END;

CREATE TABLE feature_schema_versions (
    feature_name TEXT PRIMARY KEY,
    version INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE speaker_profiles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    display_name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    embedding BLOB,
    embedding_dim INTEGER,
    occurrence_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_seen_at TEXT,
    archived INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE sqlite_sequence(name,seq);

CREATE TABLE meeting_speakers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    meeting_id TEXT NOT NULL,
    source_cluster_key TEXT,
    display_order INTEGER NOT NULL DEFAULT 0,
    placeholder_label TEXT NOT NULL,
    bound_profile_id INTEGER,
    binding_source TEXT NOT NULL DEFAULT 'auto',
    embedding BLOB,
    embedding_dim INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
, preview_start_seconds REAL, preview_end_seconds REAL);

CREATE TABLE speaker_profile_observations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    speaker_profile_id INTEGER NOT NULL,
    source_meeting_id TEXT NOT NULL,
    source_meeting_speaker_id INTEGER NOT NULL,
    embedding BLOB NOT NULL,
    embedding_dim INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (source_meeting_id, source_meeting_speaker_id)
);

CREATE INDEX idx_meeting_speakers_meeting_id ON meeting_speakers(meeting_id);

CREATE INDEX idx_meeting_speakers_bound_profile_id ON meeting_speakers(bound_profile_id);

CREATE INDEX idx_meeting_speakers_source_cluster_key ON meeting_speakers(source_cluster_key);

CREATE UNIQUE INDEX ux_meeting_speakers_meeting_source_cluster ON meeting_speakers(meeting_id, source_cluster_key) WHERE source_cluster_key IS NOT NULL;

CREATE INDEX idx_transcripts_detected_meeting_speaker_id ON transcripts(detected_meeting_speaker_id);

CREATE INDEX idx_transcripts_assigned_meeting_speaker_id ON transcripts(assigned_meeting_speaker_id);

CREATE INDEX idx_transcripts_meeting_id ON transcripts(meeting_id, audio_end_time);

CREATE INDEX idx_speaker_profile_observations_profile_id ON speaker_profile_observations(speaker_profile_id);

CREATE INDEX idx_speaker_profile_observations_meeting_id ON speaker_profile_observations(source_meeting_id);

CREATE INDEX idx_transcripts_page_order ON transcripts(audio_start_time, id);

CREATE INDEX idx_transcripts_channel_starts ON transcripts(meeting_id, speaker, audio_start_time) WHERE assigned_meeting_speaker_id IS NULL AND detected_meeting_speaker_id IS NULL;

CREATE INDEX idx_transcripts_channel_timestamps ON transcripts(meeting_id, timestamp) WHERE speaker IN ('mic', 'system') AND assigned_meeting_speaker_id IS NULL AND detected_meeting_speaker_id IS NULL;

CREATE INDEX idx_meetings_list_order ON meetings(created_at DESC, id);

