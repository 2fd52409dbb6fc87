// Sharing a cloud canvas and the canvases others shared with this account.
export { ShareDialog, type ShareDialogProps } from './ShareDialog';
export { CollaborationList, type CollaborationListProps } from './CollaborationList';
export { LeaveCollaborationDialog, type LeaveCollaborationDialogProps } from './LeaveCollaborationDialog';
export { openCollaboration } from './open';
export { shareAddress, cloudWebAddress, type SharingSettings, type SharingChange } from './rules';
