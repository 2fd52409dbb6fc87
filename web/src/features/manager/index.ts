// The canvas manager of the settings page "canvases".
export { CanvasManager, MISSING_ROW, type CanvasManagerActions, type CanvasManagerProps } from './CanvasManager';
export { runBatch, filterRows, type BatchKind, type BatchResult, type ManagerRow } from './batch';
