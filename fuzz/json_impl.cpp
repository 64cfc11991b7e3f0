// Boost.JSON's compiled part, built into the fuzz targets instead of linking libboost_json
// (which is built against libstdc++, while the targets use libc++).
#include <boost/json/src.hpp>
