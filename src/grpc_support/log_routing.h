// gRPC core's own log lines ("E1213 12:00:00.000 ... ssl_transport_security.cc:1234] ...") go
// straight to stderr by default, in the middle of the user's program output. Once routed, they
// are records of the logging facade instead (target "grpc", the source file and line in front of
// the message), which reach only a sink that takes that target: the Python logging bridge takes
// the volume client's targets alone, so they are quiet. The failure they describe reaches the
// caller as the call's error anyway. Setting GRPC_VERBOSITY or GRPC_TRACE asks for gRPC's own
// output: then nothing is rerouted.
//
// Call `route_grpc_logs()` before the first gRPC object is created; later calls do nothing.
#pragma once

namespace vireo::grpc_support {

void route_grpc_logs();

}  // namespace vireo::grpc_support
