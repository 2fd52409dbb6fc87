// Limits and timings shared by the cloud client, its transfers and the sync engine.

/** Largest asset the interface uploads. */
export const MAX_UPLOAD_BYTES = 50_000_000;
/** Largest asset a manifest or asset descriptor may name (512 MiB). */
export const MAX_ASSET_BYTES = 536_870_912;
/** Largest canvas description and the size of every asset part (8 MiB). */
export const PART_BYTES = 8_388_608;
export const SAVE_QUIET_MS = 3_000;
export const SAVE_LONGEST_MS = 15_000;
export const POLL_MS = 60_000;
export const STATE_REPORT_MS = 300;
/** How long an explicit sync waits through back-off. */
export const EXPLICIT_RETRY_BUDGET_MS = 12_000;
/** Pause between the checks of an upload's verification. */
export const VERIFY_PAUSE_MS = 200;
/** Assets uploaded at the same time during one commit. */
export const UPLOAD_CONCURRENCY = 3;
export const CANVAS_PAGE_LIMIT = 100;
export const CANVAS_LIST_LIMIT = 10_000;
export const SYNC_PROTOCOL_VERSION = 1;
/** The manifest's content schema: a protocol constant, sent and required as 3. */
export const CONTENT_SCHEMA_VERSION = 3;
