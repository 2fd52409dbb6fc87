// The collector window's view (the page root shows <Collector /> for "?collector=1") and its sizes.
export { Collector, repaintCollector, type CollectorStatus } from './Collector';
export {
  COLLAPSE_HOLD_MS,
  collectorButtonWidth,
  collectorOpenWidth,
  COLLECTOR_SIZE,
  COLLECTOR_WINDOW,
  MOTION,
  setLabelMeasurer,
  SETTLE_MS,
} from './sizes';
export { readCollectorDrop, MAX_COLLECTOR_BYTES, MAX_COLLECTOR_ENTRIES } from './readDrop';
