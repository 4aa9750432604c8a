#pragma once
// The lines of a running site and what each one's schedule achieves:
//   GET /api/lines   {"site":..,"lines":[{"name","endpoint","units":[dataId...],
//                     "known","saturated","load","passSeconds","saturations",
//                     "changedAt" (null before the line first changed)}]}
// "load" is what the units ask of the line (1 = all of its time), "passSeconds"
// the time to poll every answering unit once; see site/LineScheduler.h.

#include "http/HttpExchange.h"

class Site;

HttpResponse lineList(const Site& site);
