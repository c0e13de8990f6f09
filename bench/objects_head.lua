-- wrk: every request a HEAD of the URL given.
wrk.method = "HEAD"
