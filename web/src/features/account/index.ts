// Account entry, account dialog, feedback and the status and size texts they share.
export { AccountEntry, type AccountEntryProps } from './AccountEntry';
export { AccountDialog, type AccountActions, type AccountActivity, type AccountDialogProps, type AccountViewState } from './AccountDialog';
export { accountLabel, type AccountLabel } from './accountLabel';
export { CopyDiagnosticsButton, type CopyDiagnosticsButtonProps } from './CopyDiagnosticsButton';
export { FeedbackDialog, type FeedbackDialogProps } from './FeedbackDialog';
export { checkFeedback, feedbackObject, sendFeedback, FeedbackError, type FeedbackFailure, type FeedbackInput } from './feedback';
export { ProfileHeader, type ProfileHeaderProps } from './ProfileHeader';
export { formatSize, statusLabel, type CanvasStatus } from './status';
