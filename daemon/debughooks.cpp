/*
 * The daemon's debug output hooks: the main process calls ZarvInitDbg before
 * it listens, every connection and data process ZarvReopenDbg when it
 * starts. The daemon writes nothing after start-up, so both set up nothing;
 * they are the one place where a debug log would be opened.
 */
#include "daemonHelper.h"

bool ZarvInitDbg()
{
    return true;
}

bool ZarvReopenDbg()
{
    return true;
}
