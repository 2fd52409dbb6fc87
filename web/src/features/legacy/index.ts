// Canvases an older version kept on this device: the list, the read-only viewer, the conversion
// prompt, the delete confirmation, the export before signing in, and their state helpers.
export { LegacyCanvasList, type LegacyCanvasListProps } from './LegacyCanvasList';
export { LegacyViewer, openLinkInBrowser, type LegacyViewerProps } from './LegacyViewer';
export { MigrationPrompt, type MigrationPromptProps } from './MigrationPrompt';
export { DeleteLegacyDialog, type DeleteLegacyDialogProps } from './DeleteLegacyDialog';
export { LocalCanvasExport, loadLocalWorkspace, type LocalCanvasExportProps } from './LocalCanvasExport';
export * from './legacyState';
export { useMigrationPrompt, type MigrationPromptState } from './useMigrationPrompt';
export { useLegacyActions, type LegacyActions, type LegacyActionsOptions, type LegacyController, type LegacyView } from './useLegacyActions';
