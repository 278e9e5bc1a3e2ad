/*
 * Lists three programs as pairs: the /opt path, then the same path under /fs/sda0.
 */
#include "vyn_stock_paths.h"

const char* const kVynStockPaths[6] = {
    "/opt/mm/bin/aoap-switch",        "/fs/sda0/opt/mm/bin/aoap-switch",
    "/opt/mm/bin/devc-serusb-aoap",   "/fs/sda0/opt/mm/bin/devc-serusb-aoap",
    "/opt/share/bin/io-fs-media",     "/fs/sda0/opt/share/bin/io-fs-media",
};
