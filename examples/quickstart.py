import velmo

print("velmo module:", velmo)
