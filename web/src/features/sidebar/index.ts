// The canvas sidebar, the top bar, the canvas tools row, the empty canvas area and the canvas
// dialogs, with the orderings and actions behind them. The main view mounts these and keeps every
// piece of state they show (dialog, busy label, search text, title menu, collapsed sidebar):
// - `CanvasSidebar` takes the controller's rows (`state.canvases`), collaborations, busy flags and
//   callbacks; it stores the row order itself (`orderedRows` / `moveRow`, per account).
// - `TopBar` (or `ReducedTopBar` over `EmptyCanvases`) and `CanvasTopTools` are controlled views;
//   `WindowModes` floats over the board in immersive mode.
// - The dialogs call back with what the user confirmed; the actions (`createNamedCanvas`,
//   `renameCanvas`, `prepareRename`, `openRow`, `openWelcomeCanvas`, `deleteProject`,
//   `deleteCloudRow`) do the work through an `ActionHost` the main view builds over its store,
//   its cloud controller and its busy label; they resolve whether the dialog closes.
// - `creationBlockedReason` decides the new-canvas and welcome buttons; `useAutoOpen` opens the
//   first canvas after sign-in (`canvasListKnown` says when the list is known).
export { CanvasSidebar, SidebarBottom, type CanvasSidebarProps, type SharedCanvas } from './CanvasSidebar';
export { TopBar, ReducedTopBar, TopBarActions, TitleMenu, SaveStateButton, SidebarToggle, WindowModes, type TopBarProps, type TitleMenuProps, type TopBarActionsProps, type WindowModesProps } from './TopBar';
export { CanvasTopTools, type CanvasTopToolsProps } from './CanvasTopTools';
export { EmptyCanvases, type EmptyCanvasesProps } from './EmptyCanvases';
export { CanvasNameDialog, DeleteConfirmDialog, HelpDialog, deleteCanvasMessage, deleteProjectMessage, type CanvasNameDialogProps, type DeleteConfirmDialogProps, type HelpDialogProps } from './CanvasDialogs';
export { accountLabel, canvasListKnown, firstCloudToOpen, moveRow, orderKey, orderedRows, type FirstCloud, type OrderedRow, type Placement } from './order';
export { useAutoOpen, type AutoOpenOptions } from './useAutoOpen';
export { useRowReorder, type DragView } from './useRowReorder';
export {
  createNamedCanvas,
  creationBlockedReason,
  deleteCloudRow,
  deleteProject,
  openRow,
  openWelcomeCanvas,
  prepareRename,
  renameCanvas,
  withoutCanvas,
  NAME_LIMIT,
  type ActionController,
  type ActionHost,
  type BusyOptions,
  type CreationState,
} from './actions';
