// The picture of a run: an SVG document with the VM's states as coloured
// bands over time, fraction done and CPU time as lines, and a mark for each
// start, checkpoint, suspend, resume, quit, abort, network change, reread,
// trickle, upload, failed trickle or checkpoint (a red cross), and end. Bands, marks and lines carry their data in
// attributes (class, data-state, data-kind, data-start, data-end, data-t)
// so that the picture can be checked by machine too. Text taken from the
// run is escaped, and made valid UTF-8 without control characters.
#ifndef VMC_SIM_CLIENT_TIMELINE_SVG_H
#define VMC_SIM_CLIENT_TIMELINE_SVG_H

#include <string>

#include "sim/client/run_timeline.h"

std::string timeline_svg(const RUN_TIMELINE& timeline, const std::string& title);

// Text escaped for XML content and attribute values.
std::string xml_escaped(const std::string& text);

#endif
