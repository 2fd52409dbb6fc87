// The walk of the main window (harness/mainViewWalk) in zh-CN.
import { walkTheMainWindow } from './harness/mainViewWalk';

walkTheMainWindow('zh-CN');
