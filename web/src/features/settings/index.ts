// The settings dialog: the main view opens it with `openDialog({kind: "settings", page?})` and
// supplies the optional pages as views (canvases, collaborations, legacy) and handlers.
//   onManageDevices (signed in only): e.g. () => openDevicesPage(language).catch(() => notify(translate(DEVICES_PAGE_FAILURE), true))
export { SettingsDialog, type SettingsDialogProps } from './SettingsDialog';
export {
  DEVICES_PAGE_FAILURE,
  devicesPageUrl,
  openDevicesPage,
  SettingsPages,
  type SettingsPage,
  type SettingsPagesProps,
} from './SettingsPages';
export { ShortcutRecorder } from './ShortcutRecorder';
export { LaunchAtLogin } from './LaunchAtLogin';
