#include "protocol/ProtocolDummy.h"

namespace Tarn
{

CProtocolDummy& CProtocolDummy::Get()
{
    // Built with the first port and kept to the end: every port's empty slots point at it.
    static CProtocolDummy dummy;
    return dummy;
}

} // namespace Tarn
