// The Thrift peer of bench_rpc_client: a unary echo of a byte payload.
namespace cpp tavrin_bench_thrift

service ThriftPeer {
  binary echo(1: binary data),
}
