// The update flow: what the main view mounts and calls.
//   const check = useUpdateCheck(preferences.autoCheckUpdates, documentLoaded);
//   const install = useUpdateInstall();
//   <UpdateNotice state={check.state} onUpdate={openDialog} onError={toast} onClose={check.dismiss} />
//     (shown when not immersive and !check.dismissed)
//   <UpdateDialog release={...} state={install.state} onInstall={() => install.start(save)} onClose={...} />
//     (the main view calls install.reset() before opening it and ignores onClose while install.locked)
export { UpdateAction, type UpdateActionProps } from './UpdateAction';
export { UpdateDialog, type UpdateDialogProps } from './UpdateDialog';
export { UpdateNotice, type UpdateNoticeProps } from './UpdateNotice';
export { UpdateSection, type UpdateSectionProps } from './UpdateSection';
export { makerDownloadUrl, makerHomeUrl, makerUrl } from './maker';
export { readReleasePage, RELEASE_PLATFORM } from './releasePage';
export { installBusy, installStatusText, updateStatusText, type CheckState, type InstallState } from './status';
export { checkForUpdate, downloadUpdate, installUpdate, isInstallable, type Release } from './updater';
export { useUpdateCheck, type UpdateCheck } from './useUpdateCheck';
export { useUpdateInstall, type UpdateInstall } from './useUpdateInstall';
export { compareVersions, CURRENT_DISPLAY_VERSION, CURRENT_VERSION, displayVersion } from './version';
