-- wrk script: every request is a PUT whose body is the file named by BENCH_BODY.
wrk.method = "PUT"
local f = assert(io.open(assert(os.getenv("BENCH_BODY"), "BENCH_BODY is not set"), "rb"))
wrk.body = f:read("*a")
f:close()
