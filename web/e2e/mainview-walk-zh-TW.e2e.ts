// The walk of the main window (harness/mainViewWalk) in zh-TW.
import { walkTheMainWindow } from './harness/mainViewWalk';

walkTheMainWindow('zh-TW');
