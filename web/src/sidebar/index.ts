// The canvas sidebar, the top bar, the canvas tools row, the empty canvas area and the canvas
// dialogs, with the orderings and actions behind them. The main view mounts these.
export { CanvasSidebar, SidebarBottom, type CanvasSidebarProps, type SharedCanvas } from './CanvasSidebar';
export { TopBar, ReducedTopBar, TopBarActions, TitleMenu, SaveStateButton, SidebarToggle, WindowModes, type TopBarProps, type TitleMenuProps, type TopBarActionsProps, type WindowModesProps } from './TopBar';
export { CanvasTopTools, type CanvasTopToolsProps } from './CanvasTopTools';
export { EmptyCanvases, type EmptyCanvasesProps } from './EmptyCanvases';
export { CanvasNameDialog, DeleteConfirmDialog, HelpDialog, deleteCanvasMessage, deleteProjectMessage, type CanvasNameDialogProps, type DeleteConfirmDialogProps, type HelpDialogProps } from './CanvasDialogs';
export { accountLabel, firstCloudToOpen, moveRow, orderKey, orderedRows, type FirstCloud, type OrderedRow, type Placement } from './order';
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
